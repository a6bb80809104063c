/*
 * Starts a private X server and acts on it as an outside client would. Xvfb reports its display
 * number through a pipe, and a Connection opened on that display looks windows up, reads pixels
 * and fakes input through XTEST. Most actions end in XSync, so the server has processed them when
 * the method returns, but the program under test may not have reacted yet; wait_until covers that
 * gap. The process-wide server and the DISPLAY variable at the end serve tests that run GTK in
 * their own process.
 */
#include "x11_session.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <fcntl.h>
#include <stdlib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_x11 {

Xvfb::Xvfb(int width, int height) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  // The server inherits the pipe's write end under the same number, so that number can be passed
  // as an argument. For the default size the screen argument below becomes "1280x800x24".
  std::string fd = std::to_string(fds[1]);
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> args{"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return;
  }
  pid_ = pid;
  // The write end is already closed on this side, so a server that exits early ends the pipe and
  // the read returns 0 at once instead of using up the timeout. Digits "99" give the display
  // ":99".
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  char c;
  while (::poll(&p, 1, 60000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (!number.empty()) display_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

Connection::Connection(const std::string& display) { dpy_ = XOpenDisplay(display.c_str()); }
Connection::~Connection() {
  if (dpy_) XCloseDisplay(dpy_);
}

namespace {

std::optional<std::string> text_property(Display* dpy, ::Window w, const char* name) {
  // With True the atom is only looked up. None means no client has ever used the name on this
  // server, so no window can carry the property.
  Atom atom = XInternAtom(dpy, name, True);
  if (atom == None) return std::nullopt;
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  // The length is counted in 32-bit units, so at most 4096 bytes are read and a longer value is
  // cut.
  if (XGetWindowProperty(dpy, w, atom, 0, 1024, False, AnyPropertyType, &type, &format, &n, &after, &data) !=
          Success ||
      !data) {
    return std::nullopt;
  }
  std::string s(reinterpret_cast<char*>(data), n);
  XFree(data);
  return s;
}

// Xlib's default handler ends the process on a protocol error. A window can vanish between being
// listed and being queried, and with this handler that query merely fails.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::optional<::Window> Connection::find_by_role(const std::string& role) {
  // The handler is global to the process and stays installed after the search.
  XSetErrorHandler(ignore_errors);
  // Depth-first walk from the root window, which also finds a client window inside a window
  // manager's frame. Children are listed bottom to top and taken from the back, so the topmost is
  // visited first.
  std::vector<::Window> stack{DefaultRootWindow(dpy_)};
  while (!stack.empty()) {
    ::Window w = stack.back();
    stack.pop_back();
    if (auto r = text_property(dpy_, w, "WM_WINDOW_ROLE"); r && *r == role) return w;
    ::Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(dpy_, w, &root, &parent, &children, &n)) {
      for (unsigned i = 0; i < n; ++i) stack.push_back(children[i]);
      if (children) XFree(children);
    }
  }
  return std::nullopt;
}

bool Connection::is_viewable(::Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
}

std::optional<long> Connection::motif_decorations(::Window w) {
  Atom atom = XInternAtom(dpy_, "_MOTIF_WM_HINTS", True);
  if (atom == None) return std::nullopt;
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  // At least three values are needed because v[2] is read below. Format 32 data arrives as an
  // array of long, even where long has 64 bits, hence the cast.
  if (XGetWindowProperty(dpy_, w, atom, 0, 5, False, AnyPropertyType, &type, &format, &n, &after, &data) !=
          Success ||
      !data || n < 3) {
    if (data) XFree(data);
    return std::nullopt;
  }
  auto* v = reinterpret_cast<long*>(data);
  std::optional<long> out;
  // The first value is a set of flags that says which fields count. Flags 2 with decorations 0
  // returns 0, an undecorated window; flags 1 returns nullopt, because the field was not set.
  if (v[0] & 2) out = v[2];  // MWM_HINTS_DECORATIONS
  XFree(data);
  return out;
}

// The attributes give a position relative to the parent, which may be a window manager's frame.
// Translating the window's own corner (0, 0) to the root gives screen coordinates.
std::optional<Rect> Connection::root_geometry(::Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy_, w, &a)) return std::nullopt;
  int x, y;
  ::Window child;
  XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
  return Rect{x, y, a.width, a.height};
}

std::optional<Rgb> Connection::mean_color(const Rect& r) {
  XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), r.x, r.y, r.width, r.height, AllPlanes, ZPixmap);
  if (!img) return std::nullopt;
  long sr = 0, sg = 0, sb = 0;
  for (int y = 0; y < r.height; ++y) {
    for (int x = 0; x < r.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      // The shifts fit masks with 8 bits per channel in the order red, green, blue: a pixel
      // 0x204060 adds 32, 64 and 96.
      sr += (p & img->red_mask) >> 16;
      sg += (p & img->green_mask) >> 8;
      sb += p & img->blue_mask;
    }
  }
  XDestroyImage(img);
  long n = static_cast<long>(r.width) * r.height;
  // Integer division drops the fraction: red values 10 and 13 average to 11. The region must not
  // be empty, since n is the divisor.
  return Rgb{static_cast<int>(sr / n), static_cast<int>(sg / n), static_cast<int>(sb / n)};
}

void Connection::send_close(::Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // An empty event mask delivers the message to the client that created the window. The flush only
  // sends it, so the caller has to wait for the window to close.
  XSendEvent(dpy_, w, False, NoEventMask, &ev);
  XFlush(dpy_);
}

bool Connection::write_ppm(const std::string& path) {
  XWindowAttributes a;
  XGetWindowAttributes(dpy_, DefaultRootWindow(dpy_), &a);
  XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return false;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    XDestroyImage(img);
    return false;
  }
  // Binary PPM: a text header with size and maximum value, then three bytes per pixel, row by row
  // from the top without padding.
  std::fprintf(f, "P6\n%d %d\n255\n", a.width, a.height);
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      unsigned char rgb[3] = {static_cast<unsigned char>((p >> 16) & 255), static_cast<unsigned char>((p >> 8) & 255),
                              static_cast<unsigned char>(p & 255)};
      std::fwrite(rgb, 1, 3, f);
    }
  }
  std::fclose(f);
  XDestroyImage(img);
  return true;
}

void Connection::raise(::Window w) {
  XRaiseWindow(dpy_, w);
  XSync(dpy_, False);
}

void Connection::move(::Window w, int x, int y) {
  XMoveWindow(dpy_, w, x, y);
  XSync(dpy_, False);
}

void Connection::focus(::Window w) {
  XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
  XSync(dpy_, False);
}

// Keys go down in the given order and up in reverse, so a modifier listed first is held around the
// rest: Control, A gives Control down, A down, A up, Control up.
void Connection::press_chord(std::initializer_list<KeySym> keys) {
  for (KeySym k : keys) XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, k), True, CurrentTime);
  for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) {
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, *it), False, CurrentTime);
  }
  XSync(dpy_, False);
}

void Connection::type_text(const std::string& text) {
  for (char c : text) {
    // Latin-1 keysyms are the characters' own codes.
    const auto sym = static_cast<KeySym>(static_cast<unsigned char>(c));
    const KeyCode code = XKeysymToKeycode(dpy_, sym);
    // Compares with the key's unshifted symbol. On a US keymap 'a' matches and is pressed alone,
    // while 'A' shares the key of 'a', differs from it and is pressed with Shift.
    const bool shifted = XkbKeycodeToKeysym(dpy_, code, 0, 0) != sym;
    if (shifted) {
      press_chord({XK_Shift_L, sym});
    } else {
      press_chord({sym});
    }
  }
}

void Connection::click(int x, int y) {
  XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
  XSync(dpy_, False);
}

std::optional<::Window> Connection::input_window_at(int x, int y) {
  XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
  XSync(dpy_, False);
  ::Window root, child = None;
  int rx, ry, wx, wy;
  unsigned mask;
  // The pointer was moved and synced first, so the query sees the new position. The child is a
  // direct child of the root; over the bare root it is None, which gives nullopt.
  if (!XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask) || child == None) {
    return std::nullopt;
  }
  return child;
}

std::optional<int> Connection::input_shape_rectangles(::Window w) {
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(dpy_, w, ShapeInput, &count, &ordering);
  if (rects) XFree(rects);
  return count;
}

::Window Connection::create_probe(const Rect& r, ::Window above) {
  XSetWindowAttributes attrs{};
  // Keeps a window manager from framing or placing the probe, so it covers exactly the given
  // rectangle.
  attrs.override_redirect = True;
  attrs.event_mask = ButtonPressMask;
  ::Window w = XCreateWindow(dpy_, DefaultRootWindow(dpy_), r.x, r.y, static_cast<unsigned>(r.width),
                             static_cast<unsigned>(r.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWEventMask, &attrs);
  XWindowChanges below{};
  below.sibling = above;
  below.stack_mode = Below;
  XMapWindow(dpy_, w);
  // A new window starts on top of its siblings, so it is moved below explicitly. The sibling form
  // works only if `above` is itself a direct child of the root.
  XConfigureWindow(dpy_, w, CWSibling | CWStackMode, &below);
  XSync(dpy_, False);
  return w;
}

// Empties the queue of presses without waiting, so a second call reports only those that arrived
// since.
bool Connection::probe_pressed(::Window probe) {
  XEvent ev;
  bool pressed = false;
  while (XCheckWindowEvent(dpy_, probe, ButtonPressMask, &ev)) pressed = true;
  return pressed;
}

// The condition is tested before the clock, so one that already holds succeeds even with a zero
// timeout. Its own running time and the 50 ms sleep can carry the wait past the deadline.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

Xvfb& process_xvfb() {
  // Started on the first call and kept for the process, so a failed start is not tried again.
  static Xvfb server;
  return server;
}

const Xvfb* use_process_display() {
  Xvfb& server = process_xvfb();
  // A failed start returns before the environment is touched.
  if (!server.ok()) return nullptr;
  ::setenv("DISPLAY", server.display().c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  return &server;
}

}  // namespace testing_x11
