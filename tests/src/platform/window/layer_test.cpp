// "main" and "veil" through the window layer, on a private X server with a
// window manager: placement on the monitor layout xrandr sets, and the
// shutter that stays above without a taskbar entry or the focus.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>

#include "src/platform/webview/webview.h"
#include "src/platform/window/window.h"
#include "tests/support/program_harness.h"  // last: Xlib's macros
#include "tests/support/x_session.h"

using namespace hv::test;

namespace {

XSession* x = nullptr;

class Session : public ::testing::Environment {
 public:
  void SetUp() override {
    x = new XSession;
    if (!x->error().empty()) return;
    ::setenv("DISPLAY", x->name().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    if (!gtk_init_check()) return;
    hv::webview::init("/app/halvane/test-none", {dir_.path() / "data", dir_.path() / "cache"});
    main_error_ = hv::window::create_main(hv::webview::page_uri("index.html"));
    veil_error_ = hv::window::create_veil(hv::webview::page_uri("veil"));
  }
  void TearDown() override { delete x; }
  std::string main_error_ = "not made", veil_error_ = "not made";

 private:
  TempDir dir_;
};
Session* session = static_cast<Session*>(::testing::AddGlobalTestEnvironment(new Session));

void spin() {
  g_main_context_iteration(nullptr, FALSE);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void spin_for(std::chrono::milliseconds d) {
  auto end = Clock::now() + d;
  while (Clock::now() < end) spin();
}

bool spin_until(const std::function<bool()>& done) { return eventually(done, std::chrono::seconds(30), spin); }

std::optional<XWin> our(const std::string& title) { return find_x_window(x->dpy(), ::getpid(), title); }

std::vector<GdkRectangle> gdk_monitors() {
  std::vector<GdkRectangle> out;
  GListModel* list = gdk_display_get_monitors(gdk_display_get_default());
  for (guint i = 0; i < g_list_model_get_n_items(list); ++i) {
    auto* m = GDK_MONITOR(g_list_model_get_item(list, i));
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    out.push_back(g);
    g_object_unref(m);
  }
  return out;
}

std::ptrdiff_t stacking_index(Window w) {
  std::vector<long> order = x->longs(x->root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  auto it = std::find(order.begin(), order.end(), static_cast<long>(w));
  return it == order.end() ? -1 : it - order.begin();
}

}  // namespace

// Runs first, while "main" is still hidden, as it is when the program starts.
TEST(Layer, MainOffTheMonitorsIsBroughtBack) {
  ASSERT_EQ(x->error(), "");
  ASSERT_EQ(session->main_error_, "");
  std::optional<XWin> main = our("Halvane");
  ASSERT_TRUE(main);
  ASSERT_FALSE(main->viewable);

  struct Case {
    GdkRectangle monitor;
    int x, y;          // where the window was left
    int want_x, want_y;
  };
  // "main" is 1100 by 660 where that fits.
  const Case cases[] = {
      // Overlapping by exactly 100 pixels across: left alone.
      {{0, 0, 1600, 900}, 1500, 120, 1500, 120},
      // 60 pixels down, or 50 across, are too few: centred.
      {{0, 0, 1600, 900}, 250, 840, 250, 120},
      {{0, 0, 1600, 900}, -1050, 0, 250, 120},
      // On a monitor that is gone: onto the one left, at its corner when
      // the window does not fit.
      {{200, 100, 1000, 600}, 1500, 800, 200, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    ASSERT_TRUE(x->set_monitor(c.monitor.x, c.monitor.y, c.monitor.width, c.monitor.height));
    ASSERT_TRUE(spin_until([&] {
      auto m = gdk_monitors();
      return m.size() == 1 && m[0].x == c.monitor.x && m[0].y == c.monitor.y && m[0].width == c.monitor.width &&
             m[0].height == c.monitor.height;
    })) << "the layout never reached the program";
    // GTK fits the window to a new layout in its own time.
    spin_for(std::chrono::milliseconds(300));
    XMoveWindow(x->dpy(), main->id, c.x, c.y);
    XSync(x->dpy(), False);
    ASSERT_TRUE(spin_until([&] { return (main = our("Halvane")) && main->x == c.x && main->y == c.y; }));
    spin_for(std::chrono::milliseconds(100));
    if (c.monitor.width > 1100) {
      EXPECT_EQ(main->width, 1100);
      EXPECT_EQ(main->height, 660);
    }
    hv::window::ensure_on_screen(hv::window::main_label);
    spin_until([&] { return (main = our("Halvane")) && main->x == c.want_x && main->y == c.want_y; });
    spin_for(std::chrono::milliseconds(200));
    main = our("Halvane");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->x, c.want_x);
    EXPECT_EQ(main->y, c.want_y);
  }

  // The window manager leaves it where it was put when it is shown.
  hv::window::show_without_focus(hv::window::main_label);
  EXPECT_TRUE(spin_until([&] {
    main = our("Halvane");
    return main && main->viewable;
  }));
  spin_for(std::chrono::milliseconds(500));
  main = our("Halvane");
  EXPECT_EQ(main->x, 200);
  EXPECT_EQ(main->y, 100);
  x->set_monitor(0, 0, 1920, 1080);
}

TEST(Layer, VeilStaysAboveWithoutTaskbarEntryOrFocus) {
  ASSERT_EQ(x->error(), "");
  ASSERT_EQ(session->veil_error_, "");
  hv::window::present(hv::window::main_label);
  std::optional<XWin> main, veil;
  ASSERT_TRUE(spin_until([&] { return (main = our("Halvane")) && main->viewable && x->active() == main->id; }))
      << "main never took the focus";

  hv::window::show_without_focus(hv::window::veil_label);
  ASSERT_TRUE(spin_until([&] {
    return (veil = our("")) && veil->viewable && x->has_atom(veil->id, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE");
  })) << "veil is not above";
  EXPECT_TRUE(x->has_atom(veil->id, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_TRUE(x->has_atom(veil->id, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_PAGER"));
  EXPECT_EQ(veil->width, 320);
  EXPECT_EQ(veil->height, 200);
  spin_for(std::chrono::milliseconds(300));
  EXPECT_EQ(x->active(), main->id) << "showing veil took the focus";

  // Raising "main" leaves veil above it.
  hv::window::present(hv::window::main_label);
  spin_for(std::chrono::milliseconds(300));
  EXPECT_GT(stacking_index(veil->id), stacking_index(main->id));
  EXPECT_GE(stacking_index(main->id), 0);

  // A click on veil does not activate it.
  std::string click = "DISPLAY=" + x->name() + " xdotool mousemove --window " + std::to_string(veil->id) +
                      " 20 20 click 1";
  ASSERT_EQ(std::system(click.c_str()), 0);
  spin_for(std::chrono::milliseconds(500));
  EXPECT_EQ(x->active(), main->id) << "veil took the focus when clicked";
}

// A size the window manager gives "main" that the program did not ask for
// (here asked by another client, as a pager or a resize key would) is
// handed on; the program's own sizes are not.
TEST(Layer, SizeChangesFromOutsideAreHandedOnAndOwnOnesAreNot) {
  ASSERT_EQ(x->error(), "");
  ASSERT_EQ(session->main_error_, "");
  struct Seen {
    hv::window::Rect before, now;
  };
  std::vector<Seen> seen;
  hv::window::on_resized_outside([&](std::string_view label, const hv::window::Rect& b, const hv::window::Rect& n) {
    EXPECT_EQ(label, hv::window::main_label);
    seen.push_back({b, n});
  });
  hv::window::present(hv::window::main_label);
  std::optional<XWin> main;
  ASSERT_TRUE(spin_until([&] { return (main = our("Halvane")) && main->viewable; }));
  // The sizes it is mapped at are its own.
  spin_for(std::chrono::milliseconds(1200));
  seen.clear();
  const int w0 = main->width, h0 = main->height;

  XResizeWindow(x->dpy(), main->id, 900, 500);
  XSync(x->dpy(), False);
  ASSERT_TRUE(spin_until([&] { return !seen.empty() && seen.back().now.w == 900 && seen.back().now.h == 500; }))
      << "the window manager's size never reached the layer";
  EXPECT_EQ(seen.front().before.w, w0);
  EXPECT_EQ(seen.front().before.h, h0);

  seen.clear();
  hv::window::set_size(hv::window::main_label, 1000, 560);
  ASSERT_TRUE(spin_until([&] { return (main = our("Halvane")) && main->width == 1000 && main->height == 560; }));
  spin_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(seen.empty()) << "the program's own size was handed on as a resize from outside";
  hv::window::on_resized_outside({});
}
