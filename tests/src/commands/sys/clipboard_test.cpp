// Copying a screenshot to the clipboard of a real display, then reading the
// picture back from the clipboard.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>

#include "src/commands/screenshots.h"
#include "tests/support/temp_dir.h"

using hv::test::TempDir;
using hv::test::read_bytes;
using hv::test::write_bytes;

namespace fs = std::filesystem;

namespace {

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Starts the asynchronous read and turns the main loop by hand until the callback has set done.
// The caller owns the returned texture and must unref it; null means the read failed or did not
// finish.
GdkTexture* read_clipboard_texture() {
  struct Wait {
    GdkTexture* texture = nullptr;
    bool done = false;
  } wait;
  GdkClipboard* cb = gdk_display_get_clipboard(gdk_display_get_default());
  gdk_clipboard_read_texture_async(
      cb, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        // A failed read gives null here, yet done is still set, so the wait ends in both cases.
        w->texture = gdk_clipboard_read_texture_finish(GDK_CLIPBOARD(src), res, nullptr);
        w->done = true;
      },
      &wait);
  // Each turn blocks until there is something to do, and the count bounds the number of turns.
  for (int i = 0; i < 5000 && !wait.done; ++i) g_main_context_iteration(nullptr, TRUE);
  return wait.texture;
}

}  // namespace

TEST(Clipboard, CopiesThePictureAndDeletesTheFile) {
  if (!gtk_init_check()) GTEST_SKIP() << "no display";
  TempDir dir;
  const fs::path png = dir.path() / "halvane-clipboard.png";
  const fs::path jpg_as_png = dir.path() / "fake.png";
  ASSERT_TRUE(run("ffmpeg -v error -f lavfi -i color=c=red:s=64x48 -frames:v 1 -y " + png.string()));
  // The option -f mjpeg forces JPEG data although the name ends in .png.
  ASSERT_TRUE(run("ffmpeg -v error -f lavfi -i color=c=blue:s=16x16 -frames:v 1 -f mjpeg -y " + jpg_as_png.string()));

  // The decoder follows the extension: JPEG bytes under ".png" fail and stay.
  EXPECT_TRUE(hv::screenshots::screenshot_to_clipboard(jpg_as_png.string()).has_value());
  // A copy that failed must leave the picture on disk.
  EXPECT_TRUE(fs::exists(jpg_as_png));
  EXPECT_TRUE(hv::screenshots::screenshot_to_clipboard((dir.path() / "missing.png").string()).has_value());
  EXPECT_TRUE(hv::screenshots::screenshot_to_clipboard((dir.path() / "noext").string()).has_value());

  EXPECT_EQ(hv::screenshots::screenshot_to_clipboard(png.string()), std::nullopt);
  // The file is gone before the clipboard is read, so the picture below cannot come from disk.
  EXPECT_FALSE(fs::exists(png));
  GdkTexture* t = read_clipboard_texture();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(gdk_texture_get_width(t), 64);
  EXPECT_EQ(gdk_texture_get_height(t), 48);
  // 4 x 64 x 48 is 12,288 bytes, in rows of 256. Only the first pixel is checked, with bounds that
  // leave room for rounding in the colour conversion.
  guchar px[4 * 64 * 48];
  gdk_texture_download(t, px, 64 * 4);
  // Cairo ARGB32 in memory order on little-endian: B, G, R, A.
  EXPECT_GT(px[2], 200);
  EXPECT_LT(px[1], 60);
  EXPECT_LT(px[0], 60);
  g_object_unref(t);
}
