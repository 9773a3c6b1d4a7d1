/*
 * Gathers the game's global variables and the properties of the running application into one JSON
 * object. GameState goes from the application to its window and on to the window's elements,
 * handing each to Element, which picks the fields by the element's kind. With no application or no
 * window the same top-level keys are still written, with fallback values.
 */
#include "shell/state_dump.h"

#include "platform/application.h"
#include "platform/window.h"
#include "shell/Tarvok1_01.h"

namespace {

using nlohmann::json;

json Element(const plat::Element& e) {
  json j;
  switch (e.GetKind()) {
    case plat::Kind::Timer: {
      const auto& t = static_cast<const plat::Timer&>(e);
      j["Enabled"] = t.Enabled.Get();
      j["Interval"] = t.Interval.Get();
      // Leaves before the position and size below, so a timer's entry holds just these two values.
      return j;
    }
    case plat::Kind::Sound: {
      const auto& s = static_cast<const plat::SoundChannel&>(e);
      j["Open"] = s.IsOpen();
      j["Playing"] = s.Playing();
      j["Position"] = s.Position();
      j["Length"] = s.Length();
      j["Plays"] = s.Plays();
      j["Restarts"] = s.Restarts();
      return j;
    }
    default:
      break;
  }
  j["Left"] = e.Left.Get();
  j["Top"] = e.Top.Get();
  j["Width"] = e.Width.Get();
  j["Height"] = e.Height.Get();
  j["Visible"] = e.Visible.Get();
  if (const auto* l = dynamic_cast<const plat::Label*>(&e)) j["Text"] = l->Text.Get();
  if (const auto* b = dynamic_cast<const plat::Button*>(&e)) j["Text"] = b->Text.Get();
  if (const auto* i = dynamic_cast<const plat::Image*>(&e)) {
    const plat::Picture& p = i->GetPicture();
    // An empty picture gives null, any other its size, so one of 20 by 10 reads [20, 10].
    j["Picture"] = p.Empty() ? json(nullptr) : json::array({p.width, p.height});
  }
  return j;
}

}  // namespace

json GameState() {
  plat::Application* app = plat::Application::Current();
  json j;
  j["t"] = app ? app->Now() : 0;
  j["title"] = app ? app->Title : "";
  const plat::Window* w = app ? app->MainForm() : nullptr;
  j["caption"] = w ? w->Caption : "";
  j["shown"] = w && w->Shown();
  // With no focused element, or no window at all, this reads "window".
  j["focus"] = w && w->Focused() ? w->Focused()->Name() : "window";
  j["vars"] = {
      {"GunOffset", GunOffset}, {"Score", Score},         {"PointsPerHit", PointsPerHit},
      {"MarchPhase", MarchPhase}, {"Level", Level},       {"MarchStep", MarchStep},
      {"Countdown", Countdown}, {"Direction", Direction}, {"Shot1Flying", Shot1Flying != 0},
      {"Shot2Flying", Shot2Flying != 0}, {"Shot3Flying", Shot3Flying != 0},
  };
  // Starts as an object, so that without a window it is written as {} and not null.
  json elements = json::object();
  if (w)
    for (const auto& e : w->Elements()) elements[e->Name()] = Element(*e);
  j["elements"] = elements;
  json boxes = json::array();
  if (app)
    for (const plat::MessageBox& b : app->Boxes())
      boxes.push_back({{"caption", b.caption},
                       {"text", b.text},
                       {"icon", b.icon == plat::Icon::Stop ? "stop" : "information"}});
  j["boxes"] = boxes;
  return j;
}

