// The board's page (packaging/web/bestenliste.html), built into the service,
// which serves it at /bestenliste.
#pragma once

#include <cstdint>
#include <span>

std::span<const std::uint8_t> BoardPageHtml();
