#pragma once
// What the player benchmarks read of a running player: the CPU time and
// proportional memory of its whole process tree (helpers and web processes
// included), its top-level window on the X server, and that window's pixels.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/figures.h"

// Last: Xlib's macros clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace hv::bench {

// `root` and every process below it.
inline std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> kids;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      kids.emplace(ppid, pid);
    }
    ::closedir(d);
  }
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto [a, b] = kids.equal_range(out[i]);
    for (auto it = a; it != b; ++it) out.push_back(it->second);
  }
  return out;
}

// User and system CPU seconds of every live process of the tree.
inline double tree_cpu_seconds(pid_t root) {
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (pid_t pid : process_tree(root)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3 to 13, then utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) rest >> field;
    rest >> utime >> stime;
    total += static_cast<double>(utime + stime) / tick;
  }
  return total;
}

// The summed PSS of the tree, in MiB.
inline double tree_pss_mib(pid_t root) {
  double kib = 0;
  for (pid_t pid : process_tree(root)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Pss:", 0) == 0) {
        kib += std::atof(line.c_str() + 4);
        break;
      }
    }
  }
  return kib / 1024.0;
}

// The viewable client window whose _NET_WM_PID is `pid` (a window manager's
// client list first, the root's children when there is none), or 0.
inline Window window_of_pid(Display* dpy, pid_t pid) {
  Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", True);
  if (pid_atom == None) return 0;
  std::vector<Window> candidates;
  Atom type;
  int format;
  unsigned long items = 0, after;
  unsigned char* data = nullptr;
  Window root = DefaultRootWindow(dpy);
  if (XGetWindowProperty(dpy, root, XInternAtom(dpy, "_NET_CLIENT_LIST", False), 0, 4096, False, XA_WINDOW, &type,
                         &format, &items, &after, &data) == Success &&
      data != nullptr && format == 32)
    for (unsigned long i = 0; i < items; ++i) candidates.push_back(reinterpret_cast<Window*>(data)[i]);
  if (data) XFree(data);
  if (candidates.empty()) {
    Window r, parent, *kids = nullptr;
    unsigned n = 0;
    if (XQueryTree(dpy, root, &r, &parent, &kids, &n))
      for (unsigned i = 0; i < n; ++i) candidates.push_back(kids[i]);
    if (kids) XFree(kids);
  }
  for (Window w : candidates) {
    data = nullptr;
    bool ours = XGetWindowProperty(dpy, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                                   &data) == Success &&
                data && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
    if (data) XFree(data);
    XWindowAttributes wa;
    if (ours && XGetWindowAttributes(dpy, w, &wa) && wa.map_state == IsViewable) return w;
  }
  return 0;
}

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// The pixel at the window's centre; nothing read (all -1) when it is gone.
inline Rgb centre_pixel(Display* dpy, Window w) {
  XWindowAttributes wa;
  if (w == 0 || !XGetWindowAttributes(dpy, w, &wa) || wa.map_state != IsViewable) return {-1, -1, -1};
  XImage* img = XGetImage(dpy, w, wa.width / 2, wa.height / 2, 1, 1, AllPlanes, ZPixmap);
  if (img == nullptr) return {-1, -1, -1};
  unsigned long p = XGetPixel(img, 0, 0);
  XDestroyImage(img);
  return {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
}

inline bool is_red(Rgb p) { return p.r > 180 && p.g < 90 && p.b < 90; }

// A sum over a block of pixels around the centre, to tell one picture
// from the next.
inline unsigned long long centre_signature(Display* dpy, Window w) {
  XWindowAttributes wa;
  if (w == 0 || !XGetWindowAttributes(dpy, w, &wa) || wa.map_state != IsViewable) return 0;
  int side = std::min(64, std::min(wa.width, wa.height));
  XImage* img = XGetImage(dpy, w, (wa.width - side) / 2, (wa.height - side) / 2, static_cast<unsigned>(side),
                          static_cast<unsigned>(side), AllPlanes, ZPixmap);
  if (img == nullptr) return 0;
  unsigned long long sum = 0;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) sum = sum * 31 + XGetPixel(img, x, y);
  XDestroyImage(img);
  return sum;
}

}  // namespace hv::bench
