// What the simulator reports of the running game: the state as JSON and the
// screen as a PNG.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace sim {

// The `dump` object: clock, title, caption, shown, focus, vars, elements,
// boxes.
nlohmann::json DumpState();
// Paints the whole client area and writes it; throws std::runtime_error.
void WritePng(const std::string& path);

}  // namespace sim
