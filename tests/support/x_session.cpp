/*
 * Brings up a virtual X server with a window manager for a test, and reads window properties or
 * changes the monitor layout on it. The constructor works in stages: reserve a display number,
 * start Xvfb, wait for its report, connect, start openbox, wait until it announces itself. A stage
 * that fails ends the constructor early without throwing, so callers learn of it from `error()`.
 * The property readers all go through `longs` and need the open connection.
 */
#include "tests/support/x_session.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <X11/extensions/Xrandr.h>

namespace hv::test {

namespace {

std::string lock_path(int n) { return "/tmp/.X" + std::to_string(n) + "-lock"; }

// Stale only when the pid in the file belongs to no process. A failure of `kill` other than ESRCH,
// such as EPERM for another user's live process, leaves the lock respected, as does a file that
// cannot be read or parsed.
bool lock_is_stale(const std::string& path) {
  char buf[16] = {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t got = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (got <= 0) return false;
  long pid = std::strtol(buf, nullptr, 10);
  return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Takes a display number the way X servers do, through its lock file in
// /tmp. A server picking its own number (-displayfd) takes none, and two such
// servers in different network namespaces both get :0, the second replacing
// the socket file the first one's sandboxed clients use.
int lock_display() {
  for (int i = 0; i < 2000; ++i) {
    // Starting from the pid spreads parallel tests over 20 to 2019: pid 4321 tries 341 first (4321
    // % 2000 = 321), then 342.
    int n = 20 + (static_cast<int>(::getpid()) + i) % 2000;
    std::string path = lock_path(n);
    // O_EXCL makes creation the test and the claim in one step, so two processes cannot both take
    // a number.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (fd < 0) {
      // Stepping `i` back retries the same number once its stale lock is removed; O_EXCL still
      // decides if another process gets there first.
      if (errno == EEXIST && lock_is_stale(path) && ::unlink(path.c_str()) == 0) --i;
      continue;
    }
    char pid[16];
    // Ten columns and a newline, 11 bytes, which fits the 15 that `lock_is_stale` reads; `strtol`
    // skips the padding.
    int len = std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(::getpid()));
    bool ok = ::write(fd, pid, static_cast<size_t>(len)) == len;
    ::close(fd);
    if (ok) return n;
    ::unlink(path.c_str());
  }
  return -1;
}

}  // namespace

XSession::XSession() {
  display_ = lock_display();
  if (display_ < 0) return;
  int fds[2];
  // Plain `pipe`, without close-on-exec, because Xvfb must inherit the write end whose number it
  // is given.
  if (::pipe(fds) != 0) return;
  // -displayfd with the number given: it says when it is ready.
  server_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/Xvfb", ":" + std::to_string(display_), "-displayfd", std::to_string(fds[1]),
                               "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"},
      ChildOptions{{}, (dir_.path() / "xvfb.log").string()});
  ::close(fds[1]);
  // Our copy of the write end is closed by now, so a server that dies before reporting gives end
  // of file and an empty number instead of an endless wait.
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty()) return;
  name_ = ":" + number;
  dpy_ = XOpenDisplay(name_.c_str());
  if (dpy_ == nullptr) return;
  std::filesystem::create_directories(dir_.path() / "home");
  wm_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/openbox"},
      ChildOptions{{{"DISPLAY", name_}, {"HOME", (dir_.path() / "home").string()}},
                   (dir_.path() / "openbox.log").string()});
  // Openbox counts as ready once the root window carries this property. Running out of the 30 s is
  // not reported here; `error()` checks the property again.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (window_prop(root(), "_NET_SUPPORTING_WM_CHECK") == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Clients go before the server, and the lock file goes last, so the number is not offered to
// others while the server may still use it.
XSession::~XSession() {
  if (dpy_) XCloseDisplay(dpy_);
  wm_.reset();
  server_.reset();
  if (display_ >= 0) ::unlink(lock_path(display_).c_str());
}

std::string XSession::error() const {
  if (dpy_ == nullptr) return "no X server: " + read_bytes(dir_.path() / "xvfb.log");
  if (window_prop(root(), "_NET_SUPPORTING_WM_CHECK") == 0)
    return "no window manager: " + read_bytes(dir_.path() / "openbox.log");
  return {};
}

std::vector<std::string> XSession::atoms(Window w, const char* prop) const {
  std::vector<std::string> out;
  for (long a : longs(w, prop, XA_ATOM)) {
    char* n = XGetAtomName(dpy_, static_cast<Atom>(a));
    if (n) out.emplace_back(n), XFree(n);
  }
  return out;
}

bool XSession::has_atom(Window w, const char* prop, const std::string& atom) const {
  for (const auto& a : atoms(w, prop))
    if (a == atom) return true;
  return false;
}

Window XSession::window_prop(Window w, const char* prop) const {
  std::vector<long> v = longs(w, prop, XA_WINDOW);
  return v.empty() ? 0 : static_cast<Window>(v.front());
}

// The request is sent to the root window, where the window manager listens, and names the target
// inside. It is only flushed: the window may not be active yet on return.
void XSession::activate(Window w) const {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = 2;
  XSendEvent(dpy_, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XFlush(dpy_);
}

// Xlib hands back 32-bit items as an array of C `long`, whatever the size of `long`, hence the
// cast. A missing property or one of another type gives an empty result, and at most 1024 items
// are read.
std::vector<long> XSession::longs(Window w, const char* prop, Atom type) const {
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

bool XSession::set_monitor(int x, int y, int w, int h) {
  // Pixels/millimetres for each side, then the offset: 800x600 at (100, 50) becomes
  // "800/300x600/200+100+50". The millimetres stay fixed whatever the pixel size.
  std::string geometry =
      std::to_string(w) + "/300x" + std::to_string(h) + "/200+" + std::to_string(x) + "+" + std::to_string(y);
  std::string prefix = "DISPLAY=" + name_ + " xrandr ";
  // The previous monitor is removed first, so one made here is replaced, not added to; each new
  // one gets a fresh name, hv1, hv2 and so on.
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
  // Waits until the server has handled the property change, so the layout is in place when this
  // returns; clients may still be reacting to it.
  XSync(dpy_, False);
  return true;
}

}  // namespace hv::test
