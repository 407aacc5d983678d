// The video area of "main" under a real X display: a renderer gets a GL
// function lookup that works and is asked to draw, also from other threads.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "src/platform/webview/webview.h"
#include "src/platform/window/window.h"

namespace fs = std::filesystem;

namespace {

// Fetches its GL functions through the lookup it is handed, so drawing with them tests that
// lookup. The test reads the fields afterwards to see what the window layer called.
struct CountingRenderer : hv::window::VideoRenderer {
  using clear_color_fn = void (*)(float, float, float, float);
  using clear_fn = void (*)(unsigned);
  using get_string_fn = const unsigned char* (*)(unsigned);
  clear_color_fn clear_color = nullptr;
  clear_fn clear = nullptr;
  std::string version;
  std::atomic<int> frames{0};
  int last_width = 0;
  bool unrealized = false;

  void realize(ProcAddress lookup, void* ctx) override {
    clear_color = reinterpret_cast<clear_color_fn>(lookup(ctx, "glClearColor"));
    clear = reinterpret_cast<clear_fn>(lookup(ctx, "glClear"));
    auto get_string = reinterpret_cast<get_string_fn>(lookup(ctx, "glGetString"));
    // A failed lookup leaves version empty and the test reports it, instead of crashing on a null
    // call. glGetString also needs a current GL context to give a string.
    if (get_string) {
      const unsigned char* v = get_string(0x1F02);  // GL_VERSION
      if (v) version = reinterpret_cast<const char*>(v);
    }
  }
  void render(int, int width, int) override {
    if (clear_color && clear) {
      clear_color(0.2f, 0.1f, 0.1f, 1.0f);
      clear(0x4000);  // GL_COLOR_BUFFER_BIT
    }
    // Set before the count goes up, so once a frame is seen its width is there too.
    last_width = width;
    ++frames;
  }
  void unrealize() override { unrealized = true; }
};

// GTK draws only while its main loop runs, so the waiting thread has to turn it. FALSE keeps each
// turn from blocking, so the deadline is still checked when no events come.
bool spin_until(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

TEST(VideoArea, RendererDrawsUnderThePage) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (xvfb-run)";
  ::setenv("GDK_BACKEND", "x11", 1);
  ASSERT_TRUE(gtk_init_check());
  // mkdtemp writes the final name over the Xs, so it needs a writable string.
  std::string tmpl = (fs::temp_directory_path() / "hv-video-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  hv::webview::init("/app/halvane/test-none", {dir / "data", dir / "cache"});
  ASSERT_EQ(hv::window::create_main(hv::webview::page_uri("index.html")), "");

  auto renderer = std::make_shared<CountingRenderer>();
  hv::window::set_video_renderer(renderer);
  hv::window::show_without_focus(hv::window::main_label);
  ASSERT_TRUE(spin_until([&] { return renderer->frames > 0; })) << "the area never drew";
  EXPECT_FALSE(renderer->version.empty()) << "GL lookup failed";
  EXPECT_EQ(renderer->last_width, 1100);

  int before = renderer->frames;
  // join makes sure the request has been made; the frame itself is drawn while this thread spins.
  std::thread([] { hv::window::queue_video_render(); }).join();
  EXPECT_TRUE(spin_until([&] { return renderer->frames > before; }));

  hv::window::set_video_renderer(nullptr);
  // Checked without spinning the loop, so unrealize has to be called before set_video_renderer
  // returns. The test's own shared_ptr keeps the renderer alive for this.
  EXPECT_TRUE(renderer->unrealized);
  fs::remove_all(dir);
}
