#pragma once
// Test support: a private Xvfb display, and the few X11 queries the
// desktop tests make (windows by role, mapping, decorations, pixels, the
// close button).

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

namespace testing_x11 {

// Starts `Xvfb -displayfd` on a free display; stops it on destruction.
class Xvfb {
 public:
  Xvfb(int width = 1280, int height = 800);
  ~Xvfb();
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }  // ":N"

 private:
  int pid_ = -1;
  std::string display_;
};

// One Xvfb for the whole test program. GTK opens its display once per
// process and keeps it; a server per test would leave the second test's GTK
// talking to the first test's stopped server, and GDK ends the process on
// that lost connection. Stopped when the program exits.
Xvfb& process_xvfb();

// Makes the process's Xvfb the display GTK opens, without the accessibility
// bus (no test reads it); null when the server did not start.
const Xvfb* use_process_display();

struct Rgb {
  int r = 0, g = 0, b = 0;
};
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

class Connection {
 public:
  explicit Connection(const std::string& display);
  ~Connection();
  bool ok() const { return dpy_ != nullptr; }

  // The top-level client window whose WM_WINDOW_ROLE is `role`.
  std::optional<::Window> find_by_role(const std::string& role);
  bool is_viewable(::Window w);
  // The _MOTIF_WM_HINTS decorations value, when the window sets one.
  std::optional<long> motif_decorations(::Window w);
  std::optional<Rect> root_geometry(::Window w);
  // Mean colour of a region of the screen.
  std::optional<Rgb> mean_color(const Rect& r);
  // What the window manager sends when the close button is pressed.
  void send_close(::Window w);
  // To the top of the stack, as a window manager keeps an always-on-top window.
  void raise(::Window w);
  // Moves a top-level window as a window manager does when the user drags it.
  void move(::Window w, int x, int y);
  bool write_ppm(const std::string& path);

  // Input as from a keyboard and a mouse (XTEST). There is no window manager
  // on the test display, so focus is given directly.
  void focus(::Window w);
  void press_chord(std::initializer_list<KeySym> keys);
  // Printable ASCII, with Shift where the keymap puts a character.
  void type_text(const std::string& text);
  // Moves the pointer to (x, y) of the screen and presses and releases button 1.
  void click(int x, int y);
  // The top-level window that takes pointer input at (x, y), input shapes
  // counted (moves the pointer there).
  std::optional<::Window> input_window_at(int x, int y);
  // Rectangles of the window's input shape; nullopt when the query fails.
  std::optional<int> input_shape_rectangles(::Window w);

  // A plain window of the test's own over `r`, stacked directly below
  // `above`, listening for button presses.
  ::Window create_probe(const Rect& r, ::Window above);
  // True once a button press reached the probe.
  bool probe_pressed(::Window probe);

 private:
  Display* dpy_ = nullptr;
};

// Polls `cond` until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

inline bool near(const Rgb& c, int r, int g, int b, int tolerance = 12) {
  auto d = [&](int a, int x) { return a > x ? a - x : x - a; };
  return d(c.r, r) <= tolerance && d(c.g, g) <= tolerance && d(c.b, b) <= tolerance;
}

}  // namespace testing_x11
