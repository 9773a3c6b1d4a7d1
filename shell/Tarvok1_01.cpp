/*
 * Builds the game window from a constant table and sets up the first game. The constructor works
 * in a fixed order: pictures start decoding in the background, the rows of kDescription become
 * elements, the sound channels open, the window registers as main form, and FormCreate loads the
 * pictures, sets the starting numbers and plays the music. The window owns the elements; the
 * members of TTarvok are plain pointers to them, looked up by name after the table is built. The
 * game state sits in globals beside the window, so it outlives a window and has to be reset before
 * another one is created.
 */
#include "shell/Tarvok1_01.h"

#include <span>

#include "platform/picture.h"
#include "shell/shot_picture.h"

std::int32_t GunOffset, Score, PointsPerHit, MarchPhase, Level, MarchStep, Countdown;
std::string Direction;
Bool32 Shot1Flying, Shot2Flying, Shot3Flying;

// FormCreate sets the numbers again but leaves Direction and the three shot flags alone. Without
// this call before a new window, a second game in the same process would start with the arrow and
// the flying shots of the one before.
void ResetGameState() {
  GunOffset = Score = PointsPerHit = MarchPhase = Level = MarchStep = Countdown = 0;
  Direction.clear();
  Shot1Flying = Shot2Flying = Shot3Flying = kFalse;
}

namespace {

using plat::Kind;
namespace c = plat::colors;

using Handler = void (TTarvok::*)();

// One element of the window description. Sizes of labels follow their
// text and are not stored.
struct ElementDesc {
  // Looked up again by BuildFromDescription, so a renamed row needs the same new name in its Get
  // call.
  const char* name;
  Kind kind;
  // A panel's row must come before the rows of its children: the parent is searched among the
  // elements added so far.
  const char* parent;  // nullptr: the window
  int left = 0, top = 0, width = 0, height = 0;
  bool visible = true;
  // Handed to Text.Init unchecked, so label and button rows all give one, if only "" for the two
  // score labels.
  const char* text = nullptr;     // labels, buttons
  plat::Color color = c::WindowText;  // label font, shape brush, panel
  int font_height = 11;
  bool bold = false;
  bool transparent = false;       // labels, pictures
  bool stretch = false;           // pictures
  // Such a picture is there once the element is built; the other images stay empty until
  // FormCreate loads their files.
  bool stored_shot = false;       // picture stored in the description
  const char* file = nullptr;     // sound channels
  bool enabled = false;           // timers
  int interval = 0;
  // Called without a null check, so a timer or button row must name one.
  Handler handler = nullptr;      // timer ticks, button clicks
};

// Row order matters: space covers nearly the whole window and comes first, so that the rest stacks
// above it. The enemies stand 80 pixels apart and are 50 wide, which leaves gaps of 30, with e2
// and e4 placed 40 higher than the others. The ship's top at 388 lies just under the deadline,
// which covers 384 and 385. The fields in a row must keep the order of ElementDesc, as designated
// initializers require.
const ElementDesc kDescription[] = {
    {.name = "space", .kind = Kind::Image, .parent = nullptr, .left = 0, .top = 0, .width = 441, .height = 537, .stretch = true},
    {.name = "e1", .kind = Kind::Image, .parent = nullptr, .left = 40, .top = 48, .width = 50, .height = 75, .stretch = true},
    {.name = "e2", .kind = Kind::Image, .parent = nullptr, .left = 120, .top = 8, .width = 50, .height = 75, .stretch = true},
    {.name = "e3", .kind = Kind::Image, .parent = nullptr, .left = 200, .top = 48, .width = 50, .height = 75, .stretch = true},
    {.name = "e4", .kind = Kind::Image, .parent = nullptr, .left = 280, .top = 8, .width = 50, .height = 75, .stretch = true},
    {.name = "e5", .kind = Kind::Image, .parent = nullptr, .left = 360, .top = 48, .width = 50, .height = 75, .stretch = true},
    {.name = "ship", .kind = Kind::Image, .parent = nullptr, .left = 128, .top = 388, .width = 178, .height = 153, .transparent = true, .stretch = true},
    {.name = "deadline", .kind = Kind::Shape, .parent = nullptr, .left = 0, .top = 384, .width = 441, .height = 2, .color = c::Navy},
    {.name = "shot1", .kind = Kind::Image, .parent = nullptr, .left = 8, .top = 384, .width = 9, .height = 17, .visible = false, .stored_shot = true},
    {.name = "shot2", .kind = Kind::Image, .parent = nullptr, .left = 24, .top = 384, .width = 9, .height = 17, .visible = false, .stored_shot = true},
    {.name = "shot3", .kind = Kind::Image, .parent = nullptr, .left = 40, .top = 384, .width = 9, .height = 17, .visible = false, .stored_shot = true},
    {.name = "lablevel", .kind = Kind::Label, .parent = nullptr, .left = 0, .top = 0, .text = "Level 1", .color = c::White, .transparent = true},
    {.name = "Label9", .kind = Kind::Label, .parent = nullptr, .left = 384, .top = 520, .text = "Version 1.8", .color = c::White, .transparent = true},
    {.name = "panlose", .kind = Kind::Panel, .parent = nullptr, .left = 32, .top = 152, .width = 377, .height = 145, .visible = false, .color = c::BtnShadow},
    {.name = "Label3", .kind = Kind::Label, .parent = "panlose", .left = 136, .top = 16, .text = "Game Over!", .color = c::Navy, .font_height = 20},
    {.name = "Label5", .kind = Kind::Label, .parent = "panlose", .left = 40, .top = 48, .text = "Sie haben"},
    {.name = "Label6", .kind = Kind::Label, .parent = "panlose", .left = 216, .top = 88, .text = "Punkte erspielt !"},
    {.name = "labscore2", .kind = Kind::Label, .parent = "panlose", .left = 144, .top = 72, .text = "", .color = c::Maroon, .bold = true},
    {.name = "btnlose", .kind = Kind::Button, .parent = "panlose", .left = 138, .top = 112, .width = 97, .height = 25, .text = "Neu beginnen !", .handler = &TTarvok::btnloseClick},
    {.name = "panwin", .kind = Kind::Panel, .parent = nullptr, .left = 32, .top = 144, .width = 377, .height = 153, .visible = false, .color = c::BtnShadow},
    {.name = "Label1", .kind = Kind::Label, .parent = "panwin", .left = 72, .top = 16, .text = "Herzlichen Glückwunsch!", .color = c::Navy, .font_height = 20},
    {.name = "Label2", .kind = Kind::Label, .parent = "panwin", .left = 40, .top = 48, .text = "Sie haben bis jetzt"},
    {.name = "labscore", .kind = Kind::Label, .parent = "panwin", .left = 160, .top = 72, .text = "", .color = c::Maroon, .bold = true},
    {.name = "Label4", .kind = Kind::Label, .parent = "panwin", .left = 216, .top = 96, .text = "Punkte erspielt !"},
    {.name = "lblTime", .kind = Kind::Label, .parent = "panwin", .left = 181, .top = 120, .text = "5", .color = c::Teal, .font_height = 20, .bold = true},
    {.name = "panend", .kind = Kind::Panel, .parent = nullptr, .left = 24, .top = 128, .width = 393, .height = 185, .visible = false, .color = c::SkyBlue},
    {.name = "Label7", .kind = Kind::Label, .parent = "panend", .left = 56, .top = 16, .text = "HERZLICHEN GLÜCKWUNSCH !", .color = c::Purple, .font_height = 20},
    {.name = "Label8", .kind = Kind::Label, .parent = "panend", .left = 56, .top = 72, .text = "Sie haben Meldra-Tarvok durchgespielt !", .font_height = 16},
    {.name = "btnend", .kind = Kind::Button, .parent = "panend", .left = 144, .top = 128, .width = 105, .height = 25, .text = "Beenden", .handler = &TTarvok::btnendClick},
    {.name = "bgmusic", .kind = Kind::Sound, .parent = nullptr, .file = "media/music.mp3"},
    {.name = "ebang", .kind = Kind::Sound, .parent = nullptr, .file = "media/enemy.mp3"},
    {.name = "pfire", .kind = Kind::Sound, .parent = nullptr, .file = "media/fire.mp3"},
    {.name = "enemymove", .kind = Kind::Timer, .parent = nullptr, .enabled = true, .interval = 1000, .handler = &TTarvok::enemymoveTimer},
    {.name = "shot", .kind = Kind::Timer, .parent = nullptr, .enabled = false, .interval = 20, .handler = &TTarvok::shotTimer},
    {.name = "lose", .kind = Kind::Timer, .parent = nullptr, .enabled = true, .interval = 20, .handler = &TTarvok::loseTimer},
    {.name = "move", .kind = Kind::Timer, .parent = nullptr, .enabled = false, .interval = 20, .handler = &TTarvok::moveTimer},
    {.name = "NextRound", .kind = Kind::Timer, .parent = nullptr, .enabled = false, .interval = 1000, .handler = &TTarvok::NextRoundTimer},
};

// The cast is not checked at run time: E must be the class that BuildFromDescription makes for the
// row's kind. A null from Find stays null.
template <typename E>
E* Get(const plat::Window& w, const char* name) {
  return static_cast<E*>(w.Find(name));
}

}  // namespace

// The seven names given to PicturesAhead are the ones FormCreate loads, so a picture changed there
// has to change here too. The object is a local of the constructor and therefore still alive when
// FormCreate asks for its pictures.
TTarvok::TTarvok(plat::Application& app) : plat::Window(app, 442, 538) {
  // FormCreate's pictures, read and decoded on a thread of their own while
  // the elements are built and the sound channels open; FormCreate takes
  // them (or the error one of them met) where it loads them.
  const plat::PicturesAhead ahead({"images/space.jpg", "images/ship_01.bmp", "images/enemy1.jpg",
                                   "images/enemy2.jpg", "images/enemy3.jpg", "images/enemy4.jpg",
                                   "images/enemy5.jpg"});
  Caption = "Meldra-Tarvok";
  BackColor = plat::colors::Black;
  BuildFromDescription();
  // Once every element exists the channels open, in description order.
  for (plat::SoundChannel* s : Sounds()) s->Open();
  // Comes after the channels are open because Open may throw. The destructor of a window whose
  // constructor threw does not run, so nothing here would take an earlier registration back.
  app.SetMainForm(this);
  // Last, because FormCreate goes through the element pointers and plays a channel that must
  // already be open.
  app.Invoke([this] { FormCreate(); });
}

// The check keeps a window that is no longer the main form from unregistering the one that took
// its place.
TTarvok::~TTarvok() {
  if (App().MainForm() == this) App().SetMainForm(nullptr);
}

// Works in two passes: the first makes an element from each row and gives it to the window, the
// second fills the member pointers by name. The members have no initializers, so nothing may use
// them before the second pass is through.
void TTarvok::BuildFromDescription() {
  // The stored shot picture is decoded once and shared by the three shots.
  const plat::Picture shot_picture = plat::DecodeJpeg(ShotPictureJpeg());
  for (const ElementDesc& d : kDescription) {
    plat::Element* parent = d.parent ? Find(d.parent) : nullptr;
    std::unique_ptr<plat::Element> e;
    // The switch sets what is particular to a kind; position, size and visibility follow below for
    // all of them. A new kind needs its own case, or e stays null and the lines after the switch
    // dereference it.
    switch (d.kind) {
      case Kind::Image: {
        auto img = std::make_unique<plat::Image>(*this, d.name, parent);
        img->Stretch = d.stretch;
        img->Transparent = d.transparent;
        if (d.stored_shot) img->SetPicture(shot_picture);
        e = std::move(img);
        break;
      }
      case Kind::Shape: {
        auto shape = std::make_unique<plat::Shape>(*this, d.name, parent);
        shape->BrushColor = d.color;
        e = std::move(shape);
        break;
      }
      case Kind::Label: {
        auto label = std::make_unique<plat::Label>(*this, d.name, parent);
        label->FontColor = d.color;
        label->Style = {d.font_height, d.bold};
        label->Transparent = d.transparent;
        label->Text.Init(d.text);
        e = std::move(label);
        break;
      }
      case Kind::Panel: {
        auto panel = std::make_unique<plat::Panel>(*this, d.name, parent);
        panel->BackColor = d.color;
        e = std::move(panel);
        break;
      }
      case Kind::Button: {
        auto button = std::make_unique<plat::Button>(*this, d.name, parent);
        button->Text.Init(d.text);
        // The handler is a pointer to a member function, so it is bound to this window here.
        // Capturing this is sound because the window owns the button and with it the callback.
        button->OnClick = [this, h = d.handler] { (this->*h)(); };
        e = std::move(button);
        break;
      }
      case Kind::Sound: {
        auto sound = std::make_unique<plat::SoundChannel>(*this, d.name, parent);
        sound->FileName = d.file;
        e = std::move(sound);
        break;
      }
      case Kind::Timer: {
        auto timer = std::make_unique<plat::Timer>(*this, d.name, parent);
        timer->Enabled.Init(d.enabled);
        timer->Interval.Init(d.interval);
        timer->OnTimer = [this, h = d.handler] { (this->*h)(); };
        e = std::move(timer);
        break;
      }
    }
    e->Left.Init(d.left);
    e->Top.Init(d.top);
    e->Width.Init(d.width);
    e->Height.Init(d.height);
    e->Visible.Init(d.visible);
    // Add takes ownership and leaves e empty, so the steps after it use the returned reference.
    plat::Element& added = Add(std::move(e));
    // A label's row has no width or height, so zeros were just stored. Layout has to come after
    // them, or they would overwrite the size it takes from the text.
    if (auto* label = dynamic_cast<plat::Label*>(&added)) label->Layout();
    if (auto* button = dynamic_cast<plat::Button*>(&added)) button->Changed();
    // Enabled timers start counting as soon as they are built.
    if (auto* timer = dynamic_cast<plat::Timer*>(&added)) timer->Start();
  }

  // A new element that the handlers use needs three things: a row in kDescription, a member in
  // TTarvok and a line here with the matching class.
  space = Get<plat::Image>(*this, "space");
  e1 = Get<plat::Image>(*this, "e1");
  e2 = Get<plat::Image>(*this, "e2");
  e3 = Get<plat::Image>(*this, "e3");
  e4 = Get<plat::Image>(*this, "e4");
  e5 = Get<plat::Image>(*this, "e5");
  ship = Get<plat::Image>(*this, "ship");
  deadline = Get<plat::Shape>(*this, "deadline");
  shot1 = Get<plat::Image>(*this, "shot1");
  shot2 = Get<plat::Image>(*this, "shot2");
  shot3 = Get<plat::Image>(*this, "shot3");
  lablevel = Get<plat::Label>(*this, "lablevel");
  Label9 = Get<plat::Label>(*this, "Label9");
  panlose = Get<plat::Panel>(*this, "panlose");
  Label3 = Get<plat::Label>(*this, "Label3");
  Label5 = Get<plat::Label>(*this, "Label5");
  Label6 = Get<plat::Label>(*this, "Label6");
  labscore2 = Get<plat::Label>(*this, "labscore2");
  btnlose = Get<plat::Button>(*this, "btnlose");
  panwin = Get<plat::Panel>(*this, "panwin");
  Label1 = Get<plat::Label>(*this, "Label1");
  Label2 = Get<plat::Label>(*this, "Label2");
  labscore = Get<plat::Label>(*this, "labscore");
  Label4 = Get<plat::Label>(*this, "Label4");
  lblTime = Get<plat::Label>(*this, "lblTime");
  panend = Get<plat::Panel>(*this, "panend");
  Label7 = Get<plat::Label>(*this, "Label7");
  Label8 = Get<plat::Label>(*this, "Label8");
  btnend = Get<plat::Button>(*this, "btnend");
  bgmusic = Get<plat::SoundChannel>(*this, "bgmusic");
  ebang = Get<plat::SoundChannel>(*this, "ebang");
  pfire = Get<plat::SoundChannel>(*this, "pfire");
  enemymove = Get<plat::Timer>(*this, "enemymove");
  shot = Get<plat::Timer>(*this, "shot");
  lose = Get<plat::Timer>(*this, "lose");
  // The referee decides only by what it sees on the window, and settles it
  // for good (rules/referee.cpp): while nothing moves it has nothing to do,
  // and the loop need not wake for it 50 times a second.
  lose->Watches = true;
  move = Get<plat::Timer>(*this, "move");
  NextRound = Get<plat::Timer>(*this, "NextRound");
}

// Sets the values of level 1. The pictures load before the numbers are set and the music starts,
// so a picture that fails to load stops the start-up before any sound plays.
void TTarvok::FormCreate() {
  DoubleBuffered = true;
  Countdown = 0;
  space->LoadFromFile("images/space.jpg");
  ship->LoadFromFile("images/ship_01.bmp");
  e1->LoadFromFile("images/enemy1.jpg");
  e2->LoadFromFile("images/enemy2.jpg");
  e3->LoadFromFile("images/enemy3.jpg");
  e4->LoadFromFile("images/enemy4.jpg");
  e5->LoadFromFile("images/enemy5.jpg");
  enemymove->Enabled = true;  // already on: its period goes on undisturbed
  // Puts a shot at the middle of the ship: (178 - 9) / 2 is 84.5, rounded up to 85. With the ship
  // at its first Left of 128 a shot starts at 213 and its centre is 217.5, against the ship's 217.
  GunOffset = 85;
  Score = 0;
  MarchPhase = 1;
  // The first formation has room for one such step to either side: e1 would go from 40 to 15, and
  // the right edge of e5 from 410 to 435, inside the 441 of the background.
  MarchStep = 25;
  Level = 1;
  // Has to agree with Level, as 10 x 1; code that changes one must change the other.
  PointsPerHit = 10;
  bgmusic->Play();
}
