// In the browser the page asks the game how it stands: whether a panel
// shows (the moment a game can be entered on the board) and the state as
// the run file's last line has it, and at a panel the run so far closed at
// that instant as RunWriter closes a run at the end of a game (the wait up
// to the state's "t" and "# final state {...}"), which the page (board.js)
// enters. It asks only while the game sleeps, between two of its steps, so
// the state is one that the replay stands at too.
#include <emscripten.h>

#include <cstdint>
#include <string>

#include "platform/application.h"
#include "runs/run_file.h"
#include "shell/Tarvok1_01.h"
#include "shell/state_dump.h"

// "panlose", "panend" or "-", a space, and the state as one JSON line. The
// text stays valid until the next call.
extern "C" EMSCRIPTEN_KEEPALIVE const char* meldra_page_state() {
  static std::string text;
  const plat::Application* app = plat::Application::Current();
  const auto* game = app ? dynamic_cast<const TTarvok*>(app->MainForm()) : nullptr;
  const char* panel = "-";
  if (game && game->panlose->Visible) panel = "panlose";
  else if (game && game->panend->Visible) panel = "panend";
  text = std::string(panel) + " " + GameState().dump();
  return text.c_str();
}

// The run that --record writes, closed at this instant; "" while nothing
// is recorded. The text stays valid until the next call.
extern "C" EMSCRIPTEN_KEEPALIVE const char* meldra_page_closed_run() {
  static std::string text;
  const RunWriter* writer = RunWriter::Recording();
  const nlohmann::json state = GameState();
  text = writer ? writer->Closed(state["t"].get<std::int64_t>(), state.dump()) : "";
  return text.c_str();
}
