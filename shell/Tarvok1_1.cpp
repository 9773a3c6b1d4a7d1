#include "shell/Tarvok1_1.h"

#include <cstdio>
#include <memory>

#include "platform/application.h"
#include "platform/errors.h"
#include "platform/program_file.h"
#include "shell/Tarvok1_01.h"

namespace {

// "Exception ESoundError in module meldra-tarvok at 0001A2B4." followed by
// the sound library's own text.
std::string StartupErrorText(const std::exception& e) {
  const auto* err = dynamic_cast<const plat::Error*>(&e);
  std::uintptr_t offset = 0;
  if (err && err->Where()) offset = plat::ModuleOffset(err->Where());
  char where[32];
  std::snprintf(where, sizeof where, "%08lX", static_cast<unsigned long>(offset));
  return std::string("Exception ") + (err ? err->Kind() : "Exception") +
         " in module " + plat::ProgramFileName() + " at " + where + ".\n" +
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
