#pragma once
// A private X server (Xvfb on a free display number) with a real window
// manager (openbox) on it, so that tests can run side by side and see what a
// window manager makes of our windows.
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/program_harness.h"

#include <X11/extensions/Xrandr.h>

namespace hv::test {

class XSession {
 public:
  XSession() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    server_ = std::make_unique<Proc>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                 "1920x1080x24", "-nolisten", "tcp", "-noreset"},
        Env{}, dir_.path / "xvfb.log");
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return;
    name_ = ":" + number;
    dpy_ = XOpenDisplay(name_.c_str());
    if (dpy_ == nullptr) return;
    std::filesystem::create_directories(dir_.path / "home");
    wm_ = std::make_unique<Proc>(std::vector<std::string>{"/usr/bin/openbox"},
                                 Env{{"DISPLAY", name_}, {"HOME", (dir_.path / "home").string()}},
                                 dir_.path / "openbox.log");
    auto end = Clock::now() + std::chrono::seconds(30);
    while (window_prop(root(), "_NET_SUPPORTING_WM_CHECK") == 0 && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~XSession() {
    if (dpy_) XCloseDisplay(dpy_);
    wm_.reset();
    server_.reset();
  }
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  // Empty when the server or the window manager did not come up.
  std::string error() const {
    if (dpy_ == nullptr) return "no X server: " + file_text(dir_.path / "xvfb.log");
    if (window_prop(root(), "_NET_SUPPORTING_WM_CHECK") == 0)
      return "no window manager: " + file_text(dir_.path / "openbox.log");
    return {};
  }
  const std::string& name() const { return name_; }
  Display* dpy() const { return dpy_; }
  Window root() const { return DefaultRootWindow(dpy_); }

  // The names of the atoms in a property of type ATOM (e.g. _NET_WM_STATE).
  std::vector<std::string> atoms(Window w, const char* prop) const {
    std::vector<std::string> out;
    for (long a : longs(w, prop, XA_ATOM)) {
      char* n = XGetAtomName(dpy_, static_cast<Atom>(a));
      if (n) out.emplace_back(n), XFree(n);
    }
    return out;
  }
  bool has_atom(Window w, const char* prop, const std::string& atom) const {
    for (const auto& a : atoms(w, prop))
      if (a == atom) return true;
    return false;
  }
  Window window_prop(Window w, const char* prop) const {
    std::vector<long> v = longs(w, prop, XA_WINDOW);
    return v.empty() ? 0 : static_cast<Window>(v.front());
  }
  Window active() const { return window_prop(root(), "_NET_ACTIVE_WINDOW"); }
  // Asks the window manager to focus `w`, as a pager would.
  void activate(Window w) const {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;
    XSendEvent(dpy_, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(dpy_);
  }
  std::vector<long> longs(Window w, const char* prop, Atom type) const {
    std::vector<long> out;
    Atom actual;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, prop, False), 0, 1024, False, type, &actual, &format, &items,
                           &after, &data) == Success &&
        data != nullptr && format == 32)
      for (unsigned long i = 0; i < items; ++i) out.push_back(reinterpret_cast<long*>(data)[i]);
    if (data) XFree(data);
    return out;
  }

  // Makes the one monitor of the screen's only output `w`x`h`+`x`+`y`.
  bool set_monitor(int x, int y, int w, int h) {
    std::string geometry = std::to_string(w) + "/300x" + std::to_string(h) + "/200+" + std::to_string(x) + "+" +
                           std::to_string(y);
    std::string prefix = "DISPLAY=" + name_ + " xrandr ";
    if (!monitor_.empty()) (void)std::system((prefix + "--delmonitor " + monitor_ + " >/dev/null 2>&1").c_str());
    monitor_ = "hv" + std::to_string(++monitors_made_);
    if (std::system((prefix + "--setmonitor " + monitor_ + " " + geometry + " screen >/dev/null").c_str()) != 0)
      return false;
    // A new monitor alone sends clients no event; a change of an output
    // property does, and they read the monitors again.
    XRRScreenResources* res = XRRGetScreenResources(dpy_, root());
    if (res == nullptr || res->noutput < 1) return false;
    long serial = monitors_made_;
    XRRChangeOutputProperty(dpy_, res->outputs[0], XInternAtom(dpy_, "HV_LAYOUT", False), XA_INTEGER, 32,
                            PropModeReplace, reinterpret_cast<unsigned char*>(&serial), 1);
    XRRFreeScreenResources(res);
    XSync(dpy_, False);
    return true;
  }

 private:
  TempDir dir_;
  std::unique_ptr<Proc> server_, wm_;
  std::string name_;
  Display* dpy_ = nullptr;
  std::string monitor_;
  int monitors_made_ = 0;
};

}  // namespace hv::test
