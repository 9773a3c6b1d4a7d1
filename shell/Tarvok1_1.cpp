#include "shell/Tarvok1_1.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "platform/application.h"
#include "platform/errors.h"
#include "shell/Tarvok1_01.h"

namespace {

std::string ProgramFile() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("meldra-tarvok") : exe.filename().string();
}

// "Exception ESoundError in module meldra-tarvok at 0001A2B4." followed by
// the sound library's own text.
std::string StartupErrorText(const std::exception& e) {
  const auto* err = dynamic_cast<const plat::Error*>(&e);
  std::uintptr_t offset = 0;
  if (err && err->Where()) {
    Dl_info info{};
    const auto addr = reinterpret_cast<std::uintptr_t>(err->Where());
    offset = dladdr(err->Where(), &info) && info.dli_fbase
                 ? addr - reinterpret_cast<std::uintptr_t>(info.dli_fbase)
                 : addr;
  }
  char where[32];
  std::snprintf(where, sizeof where, "%08lX", static_cast<unsigned long>(offset));
  return std::string("Exception ") + (err ? err->Kind() : "Exception") +
         " in module " + ProgramFile() + " at " + where + ".\n" +
         plat::BoxText(e.what());
}

}  // namespace

int Tarvok1_1(plat::Backend& backend) {
  ResetGameState();
  plat::Application Application(backend);
  Application.Title = "Meldra-Tarvok";
  std::unique_ptr<TTarvok> Tarvok;
  try {
    Tarvok = std::make_unique<TTarvok>(Application);
  } catch (const std::exception& e) {
    // The half-built window goes first: its open channels close with it.
    Tarvok.reset();
    Application.ShowMessage("Application Error", StartupErrorText(e), plat::Icon::Stop);
    return 1;
  }
  Application.ShowMainForm();
  return Application.Run();
}
