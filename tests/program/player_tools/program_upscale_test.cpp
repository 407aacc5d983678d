// The upscaling section of the picture menu in the real program. The shaders
// the program names are not in this tree, so the test lays a plain shader of
// its own (it turns every colour into its opposite) under the "Video" mode's
// file name in the `shaders` folder beside a copy of the program: the menu
// offers "Off" and "Video" only, picking "Video" changes the picture on the
// screen, the menu says it is active, and "Off" brings the picture back.
#include "tests/program/player_tools/pointer.h"

using namespace hv::test;

namespace {

const char* const kInvert = R"(//!HOOK MAIN
//!BIND HOOKED
//!DESC test: opposite colours
vec4 hook() {
    vec4 c = HOOKED_texOff(0);
    return vec4(1.0 - c.rgb, c.a);
}
)";

// The colour on the screen at (x, y), as three bytes.
std::optional<std::array<int, 3>> pixel(const XSession& x, int px, int py) {
  std::string raw = command_output("ffmpeg -v error -f x11grab -video_size 1x1 -i " + x.name() + "+" + std::to_string(px) + "," +
                                   std::to_string(py) + " -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
  if (raw.size() != 3) return std::nullopt;
  return std::array<int, 3>{static_cast<unsigned char>(raw[0]), static_cast<unsigned char>(raw[1]), static_cast<unsigned char>(raw[2])};
}

bool near(const std::optional<std::array<int, 3>>& got, std::array<int, 3> want) {
  if (!got) return false;
  for (int i = 0; i < 3; ++i)
    if (std::abs((*got)[i] - want[i]) > 40) return false;
  return true;
}

std::string text(const std::optional<std::array<int, 3>>& c) {
  return c ? std::to_string((*c)[0]) + "," + std::to_string((*c)[1]) + "," + std::to_string((*c)[2]) : "none";
}

}  // namespace

using PlayerUpscale = ProgramOnScreen;

TEST_F(PlayerUpscale, TheVideoModeRunsTheShaderBesideTheProgram) {
  // A copy of the program with a shaders folder of its own.
  const fs::path app = t.path() / "app";
  const fs::path exe = copy_program(app);
  fs::create_directories(app / "shaders");
  std::ofstream(app / "shaders" / "ArtCNN_C4F16_DS.glsl") << kInvert;
  // A small red picture, shown far larger than its own size.
  const fs::path clip = t.path() / "Red.mkv";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i color=c=red:size=320x180:rate=25 -t 60 -c:v libx264 -preset ultrafast "
                         "-pix_fmt yuv420p '" + clip.string() + "'").c_str()), 0);
  const fs::path shots = artifacts("player_upscale");
  auto [report, log, env] = program_files(t.path(), x.name(), {{"HV_TEST_WATCH", page_watch}});
  Proc run({exe.string(), clip.string()}, env, log, app);

  std::optional<XWin> win = playing_window(x, run.pid, report, "Red.mkv");
  ASSERT_TRUE(win) << "no window playing Red.mkv\n" << read_bytes(log);
  Person me(x, run.pid, *win, report, shots);
  ASSERT_TRUE(wait_change_to(report, "time-pos", [](const json& v) { return v.is_number() && v.get<double>() > 1; }));
  // Left of the middle: the menu opens at the middle, the bars are at the edges.
  auto centre = [&] {
    win = viewable_window(x.dpy(), run.pid);
    return pixel(x, win->x + win->width / 5, win->y + win->height / 2);
  };
  ASSERT_TRUE(eventually([&] { return near(centre(), {255, 0, 0}); }, std::chrono::seconds(20),
                         every(std::chrono::milliseconds(200)))) << "the picture is " << text(centre());

  // Picture › Video: only the mode whose file is there is offered.
  ASSERT_TRUE(me.menu("Picture", "Video")) << me.state().dump();
  EXPECT_FALSE(me.find("Anime", std::chrono::seconds(1))) << me.state().dump();
  EXPECT_FALSE(me.find("Strong", std::chrono::seconds(1))) << me.state().dump();
  EXPECT_TRUE(eventually([&] { return near(centre(), {0, 255, 255}); }, std::chrono::seconds(30),
                         every(std::chrono::milliseconds(200)))) << "the picture is " << text(centre()) << "\n" << read_bytes(log);
  EXPECT_TRUE(eventually([&] {
    json st = me.state();
    if (!st.is_object() || !st["notes"].is_array()) return false;
    for (const json& n : st["notes"])
      if (n.get<std::string>().rfind("Active: the picture is", 0) == 0) return true;
    return false;
  }, std::chrono::seconds(10), every(std::chrono::milliseconds(100)))) << me.state().dump();
  me.shot("1-video-mode");
  // The first run of the shader ends its watch: no box stays on the picture.
  EXPECT_TRUE(eventually([&] { return me.state()["loading"].is_null(); }, std::chrono::seconds(20),
                         every(std::chrono::milliseconds(200)))) << me.state().dump();

  // Picture › Off: the picture as it is.
  ASSERT_TRUE(me.menu("Picture", "Off")) << me.state().dump();
  EXPECT_TRUE(eventually([&] { return near(centre(), {255, 0, 0}); }, std::chrono::seconds(30),
                         every(std::chrono::milliseconds(200)))) << "the picture is " << text(centre());
  me.shot("2-off");
  close_window(x.dpy(), win->id);
  EXPECT_TRUE(run.wait_exit(std::chrono::seconds(30))) << read_bytes(log);
}
