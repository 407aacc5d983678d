// The bridge's value conversions between the pages' JSON and libmpv.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/platform/mpv_bridge/mpv_guard.h"
#include "src/platform/mpv_bridge/mpv_values.h"

using nlohmann::json;
using namespace hv::mpv_bridge;

// Strings pass as they are, booleans become mpv's yes and no, and numbers become their shortest
// text (1.5 gives "1.5", not "1.500000"). Null and arrays have no option text and give nullopt,
// which is different from an empty string.
TEST(MpvValues, OptionTextOfEachKind) {
  struct Case {
    json in;
    std::optional<std::string> out;
  } cases[] = {
      {"auto-safe", "auto-safe"}, {true, "yes"}, {false, "no"}, {200, "200"},
      {1.5, "1.5"},               {nullptr, std::nullopt},       {json::array({1}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(option_text(c.in), c.out) << c.in.dump();
}

// The tree goes from JSON to an mpv node and back. It nests a list and a map inside a map and
// holds a null, a boolean, a whole number, a fraction and strings, so a kind lost in either
// direction shows as a difference.
TEST(MpvValues, NodeTreeRoundTrips) {
  json j = {{"a", 1}, {"b", json::array({"x", true, 2.5, nullptr})}, {"c", {{"d", "e"}}}};
  NodeHolder node(j);
  EXPECT_EQ(node_to_json(*node.get()), j);
}

// Newer names are translated to those this libmpv knows, and everything else must come through
// unchanged.
TEST(MpvValues, NamesOfThisLibrary) {
  EXPECT_TRUE(newer_option("media-controls"));
  EXPECT_FALSE(newer_option("hwdec"));
  EXPECT_EQ(older_name("play-direction"), "play-dir");
  // Only the last part of the name is translated; a "file-local-options/" or "options/" prefix is
  // kept in front of it.
  EXPECT_EQ(older_name("file-local-options/play-direction"), "file-local-options/play-dir");
  EXPECT_EQ(older_name("options/play-direction"), "options/play-dir");
  EXPECT_EQ(older_name("file-local-options/hwdec"), "file-local-options/hwdec");
  using W = std::vector<std::string>;
  // The arguments of frame-step are dropped and the bare command is left, while a command such as
  // seek keeps all of its words.
  EXPECT_EQ(older_command({"frame-step", "1", "mute"}), W{"frame-step"});
  EXPECT_EQ(older_command({"frame-back-step"}), W{"frame-back-step"});
  EXPECT_EQ(older_command({"seek", "1", "absolute+exact"}), (W{"seek", "1", "absolute+exact"}));
  EXPECT_EQ(format_named("int64"), MPV_FORMAT_INT64);
  // A format name outside the accepted ones gives nullopt, not a default format, and "node" is
  // outside them although libmpv has such a format.
  EXPECT_EQ(format_named("node"), std::nullopt);
  EXPECT_EQ(end_reason_name(MPV_END_FILE_REASON_ERROR), "error");
}

// A subtitle is delayed by wrapping it in an EDL address whose start is the delay with its sign
// turned: a delay of 2 gives start=-2.000, so a line at 2 s in the file shows at 4 s. The number
// between the percent signs is the length of the path, which lets a comma stand in it without
// ending the entry: "/s/a,b.srt" is 10 bytes long.
TEST(MpvValues, ShiftedSubtitleAndDelays) {
  EXPECT_EQ(shifted_sub_url("/s/a,b.srt", 2), "edl://%10%/s/a,b.srt,start=-2.000,length=10000000");
  EXPECT_EQ(shifted_sub_url("x.ass", -0.25), "edl://%5%x.ass,start=0.250,length=10000000");
  // Length in bytes, not characters.
  EXPECT_EQ(shifted_sub_url("é.srt", 1), "edl://%6%é.srt,start=-1.000,length=10000000");
  // A delay may come as a number or as text. Text has to be a finite number from end to end:
  // "+0.1" reads as 0.1, while "1s" fails for its tail, "nan" for not being finite and "" for
  // holding nothing. A boolean is not taken as 0 or 1.
  struct Case {
    json in;
    std::optional<double> out;
  } cases[] = {{0.5, 0.5}, {"-1.25", -1.25}, {"+0.1", 0.1}, {3, 3.0}, {"", std::nullopt},
               {"1s", std::nullopt}, {true, std::nullopt}, {nullptr, std::nullopt}, {"nan", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(delay_value(c.in), c.out) << c.in.dump();
  // True for commands that take a property name as an argument, the ones in which a newer name may
  // need serving; the first argument of seek is a position.
  EXPECT_TRUE(names_property("set"));
  EXPECT_TRUE(names_property("cycle-values"));
  EXPECT_FALSE(names_property("seek"));
}

// Keys of the shared map gain "user-data/" before they are compared with the observed names, so
// "sublines/main" there is "user-data/sublines/main" to the page. The result holds only what
// differs from the held values. "video-crop" is observed as well but lies outside user-data, so no
// case expects an update for it.
TEST(MpvValues, ScriptPropertiesReachTheHeldUserData) {
  std::set<std::string> observed = {"user-data/sublines/main", "user-data/sublines/second", "video-crop"};
  struct Case {
    json shared;
    std::map<std::string, json> held;
    std::vector<std::pair<std::string, json>> want;
  } cases[] = {
      // A new key arrives; an unobserved one is ignored.
      {{{"sublines/main", "0 0.8 1 0.9 100 0.97"}, {"other", "x"}}, {},
       {{"user-data/sublines/main", "0 0.8 1 0.9 100 0.97"}}},
      // Unchanged values send nothing.
      {{{"sublines/main", "a"}}, {{"user-data/sublines/main", "a"}}, {}},
      // A key that went becomes null, once.
      {json::object(), {{"user-data/sublines/second", "1 2 3 4"}}, {{"user-data/sublines/second", nullptr}}},
      {json::object(), {{"user-data/sublines/second", nullptr}}, {}},
      // Not a map (no scripts yet): nothing held, nothing sent.
      {nullptr, {}, {}},
  };
  // Each case brings its own held values, so none depends on an update from the case before. The
  // two cases with an empty map show the "once": a held text yields a null, a held null yields
  // nothing.
  for (const Case& c : cases)
    EXPECT_EQ(script_property_updates(c.shared, observed, c.held), c.want) << c.shared.dump();
}

// The target must be an absolute path to a picture directly inside the allowed folder. The
// extension is matched without regard to case, and a "..", a subfolder, a doubled slash or a
// leading dot in the file name is refused.
TEST(MpvGuard, PicturesGoOnlyStraightIntoAScreenshotFolderHandedOut) {
  // Allowed values are kept between calls and outlive a test, so each test that adds some clears
  // them first and again at the end.
  forget_allowed_values();
  allow_value("screenshot-directory", "/home/u/Pictures/Halvane");
  struct Case {
    std::string target;
    bool allowed;
  } cases[] = {
      {"/home/u/Pictures/Halvane/Clip_00-00-05.123.png", true},
      {"/home/u/Pictures/Halvane/Clip.JPG", true},
      {"/home/u/Pictures/Halvane/../.bashrc", false},
      {"/home/u/Pictures/Halvane/sub/x.png", false},
      {"/home/u/Pictures/Halvane/.hidden.png", false},
      {"/home/u/Pictures/Halvane/notes.txt", false},
      {"/home/u/Pictures/x.png", false},
      {"Pictures/Halvane/x.png", false},
      {"/home/u/Pictures/Halvane//x.png", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(!command_refused({"screenshot-to-file", c.target, "video"}).has_value(), c.allowed) << c.target;
  // With the folder forgotten, a path of the same shape is refused: the permission comes from
  // allow_value and not from how the path looks.
  forget_allowed_values();
  EXPECT_TRUE(command_refused({"screenshot-to-file", "/home/u/Pictures/Halvane/x.png"}).has_value());
}

// The calls of the interface pass the list, each in the forms the page
// sends; values just outside them, and names beside them, do not.
TEST(MpvGuard, ThePagesOwnCallsPassAndTheirNeighboursDoNot) {
  forget_allowed_values();
  // These values are allowed as whole strings for one option each: the cases below pass this
  // yt-dlp path and refuse /bin/sh in its place, and likewise for the fonts folder and the audio
  // device.
  allow_value("script-opts", "ytdl_hook-ytdl_path=/usr/bin/yt-dlp");
  allow_value("sub-fonts-dir", "/home/u/.local/share/app.halvane/fonts");
  allow_value("audio-device", "pulse/speakers");
  // Command calls carry the windowLabel and property calls do not; the guard has to accept both.
  auto cmd = [](std::string name, json args) { return json{{"name", name}, {"args", args}, {"windowLabel", "main"}}.dump(); };
  auto prop = [](std::string name, json value) { return json{{"name", name}, {"value", value}}.dump(); };
  // A film's track folders as the folder walk finds them, however many.
  auto many_folders = [](int n) {
    // Lists of 300 and 4000 names are expected to pass, so a bound on the size of the arguments
    // has to leave room for them.
    json list = json::array();
    for (int i = 0; i < n; ++i) list.push_back("Subs/Part " + std::to_string(i));
    return list;
  };
  // `args` is the raw JSON text of the call. Many cases come in pairs that mark an edge: sub-pos
  // takes 71.6 but not 151, brightness takes -100 but not 0.5, and demuxer-seekable-cache passes
  // only as "yes" and only under file-local-options. A list passes for the folder options but not
  // for hwdec, and each entry must be a string without a line feed.
  struct Case {
    std::string op, args;
    bool allowed;
  } cases[] = {
      {"command", cmd("seek", {12.5, "absolute+exact"}), true},
      {"command", cmd("seek", {-5, "relative"}), true},
      {"command", cmd("seek", {40, "absolute-percent"}), true},
      {"command", cmd("seek", {3, "absolute", "exact"}), true},
      {"command", cmd("seek", {3, "absolute+sideways"}), false},
      {"command", cmd("loadfile", {"/home/u/a.mkv"}), true},
      {"command", cmd("loadfile", {"https://example.org/v", "append"}), true},
      {"command", cmd("loadfile", {"/home/u/b.mkv", "insert-at", 2}), true},
      {"command", cmd("loadfile", {"/home/u/b.mkv", "replace", -1, "start=5"}), false},
      {"command", cmd("loadfile", {"edl://%5%/etc/passwd"}), false},
      {"command", cmd("loadfile", {"relative.mkv"}), false},
      {"command", cmd("sub-add", {"http://127.0.0.1:5000/t/ab/1/s.srt", "auto"}), true},
      {"command", cmd("audio-add", {"/home/u/a.ac3", "select"}), true},
      {"command", cmd("set", {"secondary-sid", "no"}), true},
      {"command", cmd("set", {"secondary-sub-visibility", "no"}), true},
      {"command", cmd("set", {"sub-pos", "71.6"}), true},
      {"command", cmd("set", {"sub-pos", "151"}), false},
      {"command", cmd("set", {"video-aspect-override", "16:9"}), true},
      {"command", cmd("set", {"video-crop", "640x360+0+60"}), true},
      {"command", cmd("set", {"script-opts", "ytdl_hook-ytdl_path=/usr/bin/yt-dlp"}), true},
      {"command", cmd("set", {"script-opts", "ytdl_hook-ytdl_path=/bin/sh"}), false},
      {"command", cmd("set", {"brightness", "-100"}), true},
      {"command", cmd("set", {"brightness", "0.5"}), false},
      {"command", cmd("add", {"audio-delay", 0.1}), true},
      {"command", cmd("add", {"chapter", -1}), true},
      {"command", cmd("add", {"volume-max", 1}), true},
      {"command", cmd("cycle", {"pause"}), true},
      {"command", cmd("cycle", {"hwdec"}), false},
      {"command", cmd("af", {"add", "@hvnorm:lavfi=[dynaudnorm=f=250:g=15:p=0.9]"}), true},
      {"command", cmd("af", {"remove", "@hvnorm"}), true},
      {"command", cmd("change-list", {"glsl-shaders", "clr", ""}), true},
      {"command", cmd("change-list", {"glsl-shaders", "append", "/tmp/x.glsl"}), false},
      {"command", cmd("script-message-to", {"zoompan", "zoompan", "1.5", "0.1", "-0.2"}), true},
      {"command", cmd("script-message-to", {"sublines", "place", "1", "0.5000", "0.9000", "bottom"}), true},
      {"command", cmd("script-message-to", {"ytdl_hook", "x"}), false},
      {"command", cmd("frame-step", {1, "mute"}), true},
      {"command", cmd("playlist-remove", {"current"}), true},
      {"command", cmd("playlist-move", {0, 3}), true},
      {"command", cmd("screenshot", {"subtitles"}), true},
      {"command", cmd("async", {"screenshot", "video"}), false},
      {"command", cmd("sub-remove", {3}), true},
      {"command", cmd("stop", json::array()), true},
      {"command", cmd("quit", json::array()), false},
      {"command", cmd("seek", {json::array({1})}), false},
      {"set_property", prop("pause", true), true},
      {"set_property", prop("volume", 87.5), true},
      {"set_property", prop("volume", 2000), false},
      {"set_property", prop("start", "none"), true},
      {"set_property", prop("file-local-options/lavfi-complex",
                            "[aid1][aid2]amix=inputs=2:normalize=0:weights=1 0,alimiter=limit=1:level=0[ao]"), true},
      {"set_property", prop("file-local-options/lavfi-complex", "[aid1]ladspa=file=/x.so[ao]"), false},
      {"set_property", prop("file-local-options/hwdec", "auto-safe"), true},
      {"set_property", prop("file-local-options/video-reversal-buffer", "1073741824"), true},
      {"set_property", prop("file-local-options/play-direction", "backward"), true},
      {"set_property", prop("file-local-options/demuxer-seekable-cache", "yes"), true},
      {"set_property", prop("demuxer-seekable-cache", "yes"), false},
      {"set_property", prop("file-local-options/demuxer-seekable-cache", "no"), false},
      {"set_property", prop("lavfi-complex", ""), false},
      {"set_property", prop("sub-fonts-dir", ""), true},
      {"set_property", prop("sub-fonts-dir", "/home/u/.local/share/app.halvane/fonts"), true},
      {"set_property", prop("sub-fonts-dir", "/etc"), false},
      {"set_property", prop("audio-device", "pulse/speakers"), true},
      {"set_property", prop("audio-device", "alsa/file:'/tmp/x'"), false},
      {"set_property", prop("sub-color", "#AF000000"), true},
      {"set_property", prop("sub-color", "red"), false},
      {"set_property", prop("ytdl-format", ""), true},
      {"set_property", prop("ytdl-format", "bestvideo[height<=?720]+bestaudio/best"), true},
      {"set_property", prop("ytdl-format", "worst"), false},
      {"set_property", prop("demuxer-max-back-bytes", "512MiB"), true},
      {"set_property", prop("pause", nullptr), false},
      {"get_property", json{{"name", "audio-device-list/3/name"}, {"format", "string"}}.dump(), true},
      {"get_property", json{{"name", "track list"}, {"format", "string"}}.dump(), false},
      {"init", json{{"mpvConfig", {{"initialOptions", {{"vo", "gpu-next"}, {"hwdec", "auto-safe"}, {"volume", 100},
                                                       {"sub-file-paths", json::array({"Subs", "sub:titles"})}, {"keep-open", "always"}}},
                                   {"observedProperties", {{"user-data/sublines/main", "string"}}}}}}.dump(), true},
      {"init", json{{"mpvConfig", {{"initialOptions", {{"log-file", "/tmp/x"}}}}}}.dump(), false},
      {"init", json{{"mpvConfig", {{"initialOptions", {{"hwdec", json::array({"auto-safe"})}}}}}}.dump(), false},
      {"set_property", prop("audio-file-paths", json::array({"Audio", "Dub"})), true},
      {"set_property", prop("audio-file-paths", many_folders(300)), true},
      {"init", json{{"mpvConfig", {{"initialOptions", {{"sub-file-paths", many_folders(4000)}}}}}}.dump(), true},
      {"set_property", prop("audio-file-paths", json::array({"Audio", 3})), false},
      {"set_property", prop("audio-file-paths", json::array({"Au\ndio"})), false},
      {"destroy", "{}", true},
      {"command", "[1]", false},
      {"format", "{}", false},
  };
  for (const Case& c : cases) {
    // The result is the reason for a refusal, or nullopt when the call passes; it is kept so that
    // a failed check can print it.
    std::optional<std::string> why = page_call_refused(c.op, c.args);
    EXPECT_EQ(!why.has_value(), c.allowed) << c.op << " " << c.args << ": " << why.value_or("allowed");
  }
  // The settings write only their own rows to mpv.conf.
  EXPECT_FALSE(conf_line_refused("sub-pos", "71.6"));
  // nullopt stands for a row without a value, which is not the same as an empty one.
  EXPECT_FALSE(conf_line_refused("hwdec", std::nullopt));
  // Keys are compared exactly, so "sub-pos " with its trailing space is refused although "sub-pos"
  // passes. A key in brackets would open a profile section in mpv.conf, and the rows after it
  // would belong to that profile.
  for (const char* key : {"[evil]", "profile", "profile-cond", "include", "script", "sub-pos "})
    EXPECT_TRUE(conf_line_refused(key, "1")) << key;
  forget_allowed_values();
}

// A message counts only if it comes from ytdl_hook at level error and has a line starting with
// "ERROR:". The text after that mark is returned without the surrounding blanks: in the second
// case the WARNING line is skipped and the line after it is used. A mark with nothing behind it
// gives nullopt, so an empty message is never returned.
TEST(MpvValues, WhatYtdlpSaid) {
  struct Case {
    const char *prefix, *level, *text;
    std::optional<std::string> said;
  } cases[] = {
      {"ytdl_hook", "error", "ERROR: Unsupported URL: http://127.0.0.1/a.html", "Unsupported URL: http://127.0.0.1/a.html"},
      {"ytdl_hook", "error", "WARNING: [generic] Falling back\nERROR: [youtube] x: Video unavailable\n",
       "[youtube] x: Video unavailable"},
      {"ytdl_hook", "error", "youtube-dl failed: unexpected error occurred", std::nullopt},
      {"ytdl_hook", "warn", "ERROR: Unsupported URL: x", std::nullopt},
      {"ffmpeg", "error", "ERROR: something", std::nullopt},
      {"ytdl_hook", "error", "ERROR:   \n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ytdlp_error(c.prefix, c.level, c.text), c.said) << c.text;
}
