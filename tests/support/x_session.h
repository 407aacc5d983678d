#pragma once
// A private X server (Xvfb on a free display number) with a real window
// manager (openbox) on it, so that tests can run side by side and see what a
// window manager makes of our windows.
#include <memory>
#include <string>
#include <vector>

#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"

// Last: Xlib's macros clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace hv::test {

class XSession {
 public:
  XSession();
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  // Empty when the server or the window manager did not come up.
  std::string error() const;
  const std::string& name() const { return name_; }
  Display* dpy() const { return dpy_; }
  Window root() const { return DefaultRootWindow(dpy_); }

  // The names of the atoms in a property of type ATOM (e.g. _NET_WM_STATE).
  std::vector<std::string> atoms(Window w, const char* prop) const;
  bool has_atom(Window w, const char* prop, const std::string& atom) const;
  Window window_prop(Window w, const char* prop) const;
  Window active() const { return window_prop(root(), "_NET_ACTIVE_WINDOW"); }
  // Asks the window manager to focus `w`, as a pager would.
  void activate(Window w) const;
  std::vector<long> longs(Window w, const char* prop, Atom type) const;

  // Makes the one monitor of the screen's only output `w`x`h`+`x`+`y`.
  bool set_monitor(int x, int y, int w, int h);

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> server_, wm_;
  int display_ = -1;  // the number whose lock file is ours
  std::string name_;
  Display* dpy_ = nullptr;
  std::string monitor_;
  int monitors_made_ = 0;
};

}  // namespace hv::test
