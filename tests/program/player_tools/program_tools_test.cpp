// A person with the mouse alone at the real program: the frame saved under
// Pictures and copied to the clipboard, the media information panel, the
// black bars of a letterboxed clip cropped away, the file moved to the trash
// (the next one plays) and the audio screen of an mp3 with its tags and
// cover. Screenshots of each step are kept beside the test's binary.
#include <regex>

#include "tests/program/player_tools/pointer.h"

using namespace hv::test;

namespace {

void make_media(const fs::path& dir) {
  // 320×180 of picture inside 320×240: 30 px of black above and below.
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=320x180:rate=25 -f lavfi -i sine=f=440 -t 30 "
                         "-vf pad=320:240:0:30:black -c:v libx264 -preset ultrafast -c:a aac '" +
                         (dir / "A Letterbox.mkv").string() + "'").c_str()), 0);
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=f=660 -t 30 "
                         "-c:v libx264 -preset ultrafast -c:a aac '" + (dir / "B Next.mkv").string() + "'").c_str()), 0);
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i color=c=orange:size=200x200 -frames:v 1 '" +
                         (dir / "cover.png").string() + "'").c_str()), 0);
}

void make_song(const fs::path& file, const fs::path& cover) {
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i sine=f=330:d=120 -i '" + cover.string() +
                         "' -map 0 -map 1 -c:a libmp3lame -c:v mjpeg -disposition:v attached_pic "
                         "-metadata title='Night Song' -metadata artist='The Testers' -metadata album='Loopback' "
                         "-metadata date=2019-05-01 -id3v2_version 3 '" + file.string() + "'").c_str()), 0);
}

std::string rows_text(const json& info) {
  std::string out;
  if (info.is_array())
    for (const json& r : info) out += r.dump() + "\n";
  return out;
}

std::string info_value(const json& st, const std::string& label) {
  if (st.is_object() && st["info"].is_array())
    for (const json& r : st["info"])
      if (r.is_array() && r.size() == 2 && r[0] == label && r[1].is_string()) return r[1].get<std::string>();
  return "";
}

}  // namespace

// Sound of the test's own: a file with nothing but sound needs an output.
using PlayerTools = ProgramWithSpeakers;

TEST_F(PlayerTools, FrameInfoCropTrashAndTheAudioScreen) {
  const fs::path media = t.path() / "media";
  fs::create_directories(media);
  make_media(media);
  const fs::path shots = artifacts("player_tools");
  auto [report, log, env] = program_files(t.path(), x.name(), {{"PULSE_SERVER", sound.address()}, {"HV_TEST_WATCH", page_watch}});
  const fs::path home = t.path() / "home";
  fs::create_directories(home / ".config");
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n";
  fs::create_directories(home / "Pictures");
  Proc program_run({program().string(), (media / "A Letterbox.mkv").string()}, env, log);

  std::optional<XWin> win = playing_window(x, program_run.pid, report, "A Letterbox.mkv");
  ASSERT_TRUE(win) << "no window playing A Letterbox.mkv\n" << read_bytes(log);
  Person me(x, program_run.pid, *win, report, shots);
  ASSERT_TRUE(wait_change_to(report, "time-pos", [](const json& v) { return v.is_number() && v.get<double>() > 2; }));

  // Frame › Save frame: a PNG under Pictures named after the file and the time.
  ASSERT_TRUE(me.menu("Frame", "Save frame")) << me.state().dump();
  const fs::path saved_dir = home / "Pictures" / "Halvane";
  std::optional<fs::path> saved;
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(saved_dir, ec))
      if (e.path().extension() == ".png" && e.file_size(ec) > 1000) saved = e.path();
    return saved.has_value();
  }, std::chrono::seconds(15), every(std::chrono::milliseconds(100)))) << read_bytes(log);
  if (saved) EXPECT_TRUE(std::regex_match(saved->filename().string(), std::regex(R"(A Letterbox_00-00-\d\d\.\d{3}\.png)")))
      << saved->filename();
  me.shot("1-frame-saved");

  // Frame › Copy frame: a PNG on the clipboard, read back as another program would.
  ASSERT_TRUE(me.menu("Frame", "Copy frame"));
  std::string png;
  EXPECT_TRUE(eventually([&] {
    png = command_output("DISPLAY=" + x.name() + " timeout 5 xclip -selection clipboard -t image/png -o 2>/dev/null");
    return png.size() > 1000 && png.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
  }, std::chrono::seconds(20), every(std::chrono::milliseconds(300)))) << "clipboard holds " << png.size() << " bytes";
  EXPECT_FALSE(fs::exists(t.path() / "run" / "app.halvane" / "halvane-clipboard.png"));

  // File › Media information: the file's own properties, read again each second.
  ASSERT_TRUE(me.menu("File", "Media information"));
  ASSERT_TRUE(eventually([&] { return info_value(me.state(), "Resolution") == "320 × 240"; }, std::chrono::seconds(10),
                         every(std::chrono::milliseconds(100))))
      << rows_text(me.state()["info"]);
  json st = me.state();
  EXPECT_EQ(info_value(st, "Name"), "A Letterbox.mkv");
  EXPECT_EQ(info_value(st, "Codec").rfind("h264", 0), 0u) << rows_text(st["info"]);
  EXPECT_NE(info_value(st, "Container"), "");
  const json first_read = st["readAt"];
  EXPECT_TRUE(eventually([&] { return me.state()["readAt"] != first_read; }, std::chrono::seconds(5),
                         every(std::chrono::milliseconds(100)))) << "the panel did not refresh";
  me.shot("2-media-information");
  me.key("Escape");

  // Geometry › Crop › Auto: the bars above and below go.
  ASSERT_TRUE(me.menu("Geometry", "Auto"));
  EXPECT_TRUE(wait_change_to(report, "video-crop", [](const json& v) { return v == "320x180+0+30"; }, std::chrono::seconds(40)))
      << "video-crop is " << last_change(report, "video-crop") << "\n" << read_bytes(log);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  me.shot("3-cropped");

  // File › Move to trash: out of its folder into the desktop's trash; the next file plays.
  ASSERT_TRUE(me.menu("File", "Move to trash"));
  EXPECT_TRUE(wait_change_to(report, "filename", [](const json& v) { return v == "B Next.mkv"; }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(media / "A Letterbox.mkv"); }, std::chrono::seconds(15),
                         every(std::chrono::milliseconds(100))));
  // The freedesktop trash of this home: the file and its record of where it came from.
  const fs::path trash = home / ".local" / "share" / "Trash";
  EXPECT_TRUE(fs::exists(trash / "files" / "A Letterbox.mkv"));
  std::string record = read_bytes(trash / "info" / "A Letterbox.mkv.trashinfo");
  EXPECT_NE(record.find("Path=" + (media / "A%20Letterbox.mkv").string()), std::string::npos) << record;
  EXPECT_TRUE(eventually([&] { return me.state()["toast"].is_string() && me.state()["toast"].get<std::string>().find("Moved to trash") == 0; },
                         std::chrono::seconds(5), every(std::chrono::milliseconds(50))));
  me.shot("4-trashed-next-plays");

  // An mp3 handed over by a second launch (longer than the video, so it is not
  // taken as the video's own sound): its tags and cover on the audio screen.
  make_song(media / "Night Song.mp3", media / "cover.png");
  Env later = env;
  later["HV_TEST_REPORT"] = (t.path() / "second.jsonl").string();
  Proc second({program().string(), (media / "Night Song.mp3").string()}, later, t.path() / "second.log");
  EXPECT_TRUE(second.wait_exit(std::chrono::seconds(20)));
  ASSERT_TRUE(wait_change_to(report, "filename", [](const json& v) { return v == "Night Song.mp3"; })) << [&] {
    std::string out;
    for (const json& j : read_report(report))
      if (j.is_object() && j.value("event", "") != "watch" && j.value("event", "") != "mpv") out += j.dump() + "\n";
    return out.substr(out.size() > 3000 ? out.size() - 3000 : 0) + read_bytes(t.path() / "second.log");
  }();
  EXPECT_TRUE(eventually([&] {
    json a = me.state()["audio"];
    // The cover is the file's own orange picture.
    return a.is_object() && a["cover"].is_array() && a["cover"][0] > 200 && a["cover"][2] < 60 && a["text"].get<std::string>().find("The Testers") != std::string::npos &&
           a["text"].get<std::string>().find("Loopback · 2019") != std::string::npos;
  }, std::chrono::seconds(15), every(std::chrono::milliseconds(100)))) << me.state()["audio"].dump() << me.state()["layers"];
  me.shot("5-audio-screen");

  close_window(x.dpy(), win->id);
  EXPECT_TRUE(program_run.wait_exit(std::chrono::seconds(30))) << read_bytes(log);
}
