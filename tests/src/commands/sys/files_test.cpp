// mpv.conf edits, the shader and screenshot folders, the licence text and
// the trash.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "src/commands/conf_files.h"
#include "src/mpv_conf/mpv_conf.h"
#include "src/platform/trash/trash.h"
#include "src/commands/screenshots.h"
#include "tests/support/temp_dir.h"

using hv::test::TempDir;
using hv::test::read_bytes;
using hv::test::write_bytes;

namespace fs = std::filesystem;
using hv::conf_files::mpv_conf_set;

TEST(MpvConfSet, EditsOneLineAndKeepsTheRest) {
  // One edit: the file before, the key and value, and the whole file expected after. An empty
  // value clears the key instead of setting it.
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nothing: no file
    std::string key;
    std::optional<std::string> value;
    std::string after;
  };
  const std::string header(hv::mpv_conf::kTemplate);
  // A key that is found is changed in its last line, one that is not found is appended, and
  // clearing puts # before the old line. The rows also fix the details around this: blanks around
  // a key do not hinder the match, a missing final line feed is added before a line is appended,
  // and an edit rewrites CRLF as LF in the whole file.
  const Case cases[] = {
      {"missing file gets the header and the line", std::nullopt, "hwdec", "no", header + "hwdec=no\n"},
      {"missing file without a value still gets the header", std::nullopt, "hwdec", std::nullopt, header},
      {"cleared line keeps its indent behind #", "a=1\n  hwdec = auto\n", "hwdec", std::nullopt,
       "a=1\n#  hwdec = auto\n"},
      {"only the last of two lines changes", "hwdec=a\nx=y\nhwdec=b\n", "hwdec", "c", "hwdec=a\nx=y\nhwdec=c\n"},
      {"keys compare with case", "Hwdec=auto\n", "hwdec", "no", "Hwdec=auto\nhwdec=no\n"},
      {"CRLF comes back as LF, comments are no match", "# hwdec=x\r\nreplaygain=track\r\n", "replaygain", "album",
       "# hwdec=x\nreplaygain=album\n"},
      {"no final line feed", "vo=gpu", "hwdec", "no", "vo=gpu\nhwdec=no\n"},
      {"no match and no value changes nothing", "vo=gpu\n", "hwdec", std::nullopt, "vo=gpu\n"},
  };
  for (const Case& c : cases) {
    // A fresh folder for each row, so the file is really missing where before is empty.
    TempDir dir;
    fs::path file = dir.path() / "mpv.conf";
    if (c.before) write_bytes(file, *c.before);
    EXPECT_EQ(mpv_conf_set(file, c.key, c.value), std::nullopt) << c.name;
    EXPECT_EQ(read_bytes(file), c.after) << c.name;
  }
}

TEST(MpvConfSet, RefusesTextThatIsNotUtf8AndLeavesIt) {
  TempDir dir;
  fs::path file = dir.path() / "mpv.conf";
  write_bytes(file, "vo=\xff\n");
  // The byte 0xFF cannot occur in UTF-8. The edit must report an error and not write, since
  // rewriting the text could damage what the user had there.
  EXPECT_TRUE(mpv_conf_set(file, "vo", "gpu").has_value());
  EXPECT_EQ(read_bytes(file), "vo=\xff\n");
}

TEST(Folders, ShaderScreenshotAndClipboardPaths) {
  TempDir dir;
  // The cache folder does not exist yet either, so the call has to create both levels.
  auto shaders = hv::conf_files::mpv_shader_cache_dir(dir.path() / "cache");
  ASSERT_TRUE(shaders) << shaders.error();
  EXPECT_EQ(*shaders, dir.path() / "cache" / "shaders");
  EXPECT_TRUE(fs::is_directory(*shaders));

  write_bytes(dir.path() / "file", "x");
  // A regular file stands where the parent folder should be, so creation fails. The message names
  // the folder that was wanted, and the system's reason follows it.
  auto bad = hv::conf_files::mpv_shader_cache_dir(dir.path() / "file");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("cannot create " + (dir.path() / "file" / "shaders").string() + ": ", 0), 0u);

  auto shots = hv::screenshots::screenshot_dir(dir.path() / "Pictures", dir.path());
  ASSERT_TRUE(shots);
  EXPECT_EQ(*shots, dir.path() / "Pictures" / "Halvane");
  EXPECT_TRUE(fs::is_directory(*shots));
  // The folder exists by now, which must not count as an error.
  auto again = hv::screenshots::screenshot_dir(dir.path() / "Pictures", dir.path());
  EXPECT_TRUE(again);
  // Without a pictures folder Halvane goes straight into the home folder; with neither of them
  // there is no path to give.
  auto home_only = hv::screenshots::screenshot_dir(std::nullopt, dir.path());
  ASSERT_TRUE(home_only);
  EXPECT_EQ(*home_only, dir.path() / "Halvane");
  auto none = hv::screenshots::screenshot_dir(std::nullopt, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "unknown path");

  auto clip = hv::screenshots::screenshot_clip_path(dir.path() / "tmp" / "deep");
  ASSERT_TRUE(clip);
  EXPECT_EQ(*clip, dir.path() / "tmp" / "deep" / "halvane-clipboard.png");
  EXPECT_TRUE(fs::is_directory(dir.path() / "tmp" / "deep"));
  // The new folder gets 0700, closed to other users, and the path is returned without a file being
  // created there.
  EXPECT_EQ(fs::status(dir.path() / "tmp" / "deep").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(*clip));
}

TEST(Notices, ReadsTheFileOrNamesIt) {
  TempDir dir;
  auto missing = hv::conf_files::third_party_notices(dir.path());
  ASSERT_FALSE(missing);
  // The error starts with the full path of the file; the reason after it is left open.
  EXPECT_EQ(missing.error().rfind((dir.path() / "THIRD-PARTY-NOTICES.md").string() + ": ", 0), 0u);
  write_bytes(dir.path() / "THIRD-PARTY-NOTICES.md", "# Notices\n\u00e9\n");
  auto text = hv::conf_files::third_party_notices(dir.path());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "# Notices\n\u00e9\n");
}

// The desktop's trash in a data folder of the test's own, on the same file
// system as the files, as GIO takes it from XDG_DATA_HOME on first use.
class Trash : public ::testing::Test {
 protected:
  // Made on first use and kept until the process ends, so the suite setup and the test see the
  // same folder.
  static TempDir& root() {
    static TempDir d;
    return d;
  }
  // Runs before the first test of the suite. GLib keeps the data folder once it has read it, so
  // setting the variable later would have no effect.
  static void SetUpTestSuite() { ::setenv("XDG_DATA_HOME", (root().path() / "data").c_str(), 1); }
};

TEST_F(Trash, ChecksThenMovesTheFile) {
  const fs::path dir = root().path();
  write_bytes(dir / "clip.mkv", "data");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "folder", dir / "link");
  // Counts how often trash_file asks for the file to be let go.
  int released = 0;
  auto release = [&] { ++released; };

  EXPECT_EQ(hv::trash::trash_file("clip.mkv", release), "not an absolute path");
  EXPECT_EQ(hv::trash::trash_file((dir / "folder").string(), release), "not a file");
  EXPECT_EQ(hv::trash::trash_file((dir / "link").string(), release), "not a file");
  auto missing = hv::trash::trash_file((dir / "gone.mkv").string(), release);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "No such file or directory");
  // The path is checked before release is called, so a refused or missing file does not make its
  // holder give it up. The link is refused as well, as it is not a regular file itself.
  EXPECT_EQ(released, 0);

  EXPECT_EQ(hv::trash::trash_file((dir / "clip.mkv").string(), release), std::nullopt);
  // One accepted file means exactly one call of release.
  EXPECT_EQ(released, 1);
  EXPECT_FALSE(fs::exists(dir / "clip.mkv"));
  // The desktop's trash keeps the data under files and a record of the same name, with .trashinfo
  // added, under info; both must be there for the file to be restored.
  EXPECT_EQ(read_bytes(dir / "data" / "Trash" / "files" / "clip.mkv"), "data");
  EXPECT_TRUE(fs::exists(dir / "data" / "Trash" / "info" / "clip.mkv.trashinfo"));
}
