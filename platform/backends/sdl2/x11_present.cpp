#include "x11_present.h"

#include <SDL.h>
#include <SDL_syswm.h>

#ifdef SDL_VIDEO_DRIVER_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

namespace plat {

#ifdef SDL_VIDEO_DRIVER_X11

struct X11Present::Connection {
  Display* display = nullptr;
  ::Window window = 0;
  int depth = 0;
  GC gc = nullptr;
};

std::unique_ptr<X11Present> X11Present::For(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11)
    return nullptr;
  auto c = std::make_unique<Connection>();
  c->display = info.info.x11.display;
  c->window = info.info.x11.window;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(c->display, c->window, &attributes)) return nullptr;
  c->depth = attributes.depth;
  // The canvas holds 0x00RRGGBB in 32 bits; the server must take that as
  // it is (any byte order: Xlib swaps for a server that wants the other).
  const Visual* visual = attributes.visual;
  if (c->depth != 24 || visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 ||
      visual->blue_mask != 0xff)
    return nullptr;
  int formats = 0;
  bool bpp32 = false;
  if (XPixmapFormatValues* f = XListPixmapFormats(c->display, &formats)) {
    for (int i = 0; i < formats; ++i)
      if (f[i].depth == 24 && f[i].bits_per_pixel == 32) bpp32 = true;
    XFree(f);
  }
  if (!bpp32) return nullptr;
  c->gc = XCreateGC(c->display, c->window, 0, nullptr);
  if (!c->gc) return nullptr;
  return std::unique_ptr<X11Present>(new X11Present(std::move(c)));
}

X11Present::~X11Present() {
  if (c_->gc) XFreeGC(c_->display, c_->gc);
}

namespace {

// An image header over pixels laid out as the canvas's: nothing is copied
// here, Xlib writes each rectangle's rows into its request.
bool ImageOver(const Color* pixels, int w, int h, int depth, XImage& image) {
  image = XImage{};
  image.width = w;
  image.height = h;
  image.format = ZPixmap;
  image.data = reinterpret_cast<char*>(const_cast<Color*>(pixels));
  image.byte_order = SDL_BYTEORDER == SDL_LIL_ENDIAN ? LSBFirst : MSBFirst;
  image.bitmap_unit = 32;
  image.bitmap_bit_order = image.byte_order;
  image.bitmap_pad = 32;
  image.depth = depth;
  image.bytes_per_line = w * 4;
  image.bits_per_pixel = 32;
  image.red_mask = 0xff0000;
  image.green_mask = 0xff00;
  image.blue_mask = 0xff;
  return XInitImage(&image) != 0;
}

}  // namespace

X11Present::Sent X11Present::Present(const Canvas& frame, std::span<const Rect> areas,
                                     bool wait, const Layout& at) {
  Sent sent;
  XImage image;
  if (!ImageOver(frame.Pixels(), frame.Width(), frame.Height(), c_->depth, image)) return sent;
  for (const Rect& area : areas) {
    const Rect a = area.Intersect({0, 0, frame.Width(), frame.Height()});
    if (a.Empty()) continue;
    const Rect d = at.ToWindow(a);
    if (at.scale == 1) {
      XPutImage(c_->display, c_->window, c_->gc, &image, a.x, a.y, d.x, d.y, unsigned(d.w),
                unsigned(d.h));
    } else {
      // Only the changed area is blown up, into a buffer of its size, which
      // Xlib has copied into its request by the time XPutImage returns.
      scaled_.resize(std::size_t(d.w) * d.h);
      ScaleArea(frame, a, at.scale, scaled_.data(), std::size_t(d.w));
      XImage block;
      if (!ImageOver(scaled_.data(), d.w, d.h, c_->depth, block)) continue;
      XPutImage(c_->display, c_->window, c_->gc, &block, 0, 0, d.x, d.y, unsigned(d.w),
                unsigned(d.h));
    }
    ++sent.rects;
  }
  if (sent.rects == 0) return sent;
  if (wait) XSync(c_->display, False);
  // Sends the requests; while the socket was full (or waiting for the
  // server) Xlib may have read events too, which then wait in its queue
  // where sleeping on the connection would not see them.
  sent.events_read = XPending(c_->display) > 0;
  return sent;
}

void X11Present::FillBlack(std::span<const Rect> rects) {
  XRectangle xr[4];
  int n = 0;
  XSetForeground(c_->display, c_->gc, 0);  // black in the 0x00RRGGBB visual
  for (const Rect& r : rects) {
    if (r.Empty()) continue;
    xr[n++] = {short(r.x), short(r.y), (unsigned short)(r.w), (unsigned short)(r.h)};
    if (n == 4) {
      XFillRectangles(c_->display, c_->window, c_->gc, xr, n);
      n = 0;
    }
  }
  if (n) XFillRectangles(c_->display, c_->window, c_->gc, xr, n);
}

#else

struct X11Present::Connection {};
std::unique_ptr<X11Present> X11Present::For(SDL_Window*) { return nullptr; }
X11Present::~X11Present() = default;
X11Present::Sent X11Present::Present(const Canvas&, std::span<const Rect>, bool, const Layout&) {
  return {};
}
void X11Present::FillBlack(std::span<const Rect>) {}

#endif

X11Present::X11Present(std::unique_ptr<Connection> c) : c_(std::move(c)) {}

}  // namespace plat
