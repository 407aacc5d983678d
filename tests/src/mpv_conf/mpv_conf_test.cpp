#include "src/mpv_conf/mpv_conf.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "base/fs/atomic_file.h"
#include "tests/support/temp_dir.h"

using hv::test::TempDir;

using namespace hv::mpv_conf;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::string s;
  hv::fs::read_file(p, s);
  return s;
}

}  // namespace

TEST(MpvConf, TemplateIsCreatedOnceAndFirstStartFollowsIt) {
  TempDir d;
  record_first_start(d.path());
  EXPECT_TRUE(announce_first_start());

  auto r = user_mpv_conf(d.path());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->path, (d.path() / "mpv.conf").string());
  EXPECT_TRUE(r->options.empty());  // every line of the template is a comment
  const std::string text = slurp(d.path() / "mpv.conf");
  EXPECT_EQ(text, kTemplate);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 21);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_TRUE(text.starts_with("# Halvane \xe2\x80\x94 low-level mpv options.\n"));
  EXPECT_TRUE(text.ends_with("\n#hwdec=no\n"));

  // The next start is not a first start, and the user's text is kept.
  record_first_start(d.path());
  EXPECT_FALSE(announce_first_start());
  { std::ofstream(d.path() / "mpv.conf") << "hwdec=auto\n"; }
  r = user_mpv_conf(d.path());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->options, (Options{{"hwdec", "auto"}}));

  record_first_start(std::nullopt);
  EXPECT_FALSE(announce_first_start());
}

TEST(MpvConf, NeverWritesOverAFileItCannotExamine) {
  TempDir d;
  // A folder where the file should be, and a file it cannot read, both fail
  // without anything being replaced.
  fs::create_directory(d.path() / "mpv.conf");
  auto r = user_mpv_conf(d.path());
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(fs::is_directory(d.path() / "mpv.conf"));

  TempDir e;
  { std::ofstream(e.path() / "mpv.conf", std::ios::binary) << "a=1\n\xff\n"; }
  r = user_mpv_conf(e.path());
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the file is not valid UTF-8");
  EXPECT_EQ(slurp(e.path() / "mpv.conf"), "a=1\n\xff\n");

  // A link whose target is gone: stat fails, yet the name is taken, so
  // nothing is written through it.
  TempDir f;
  fs::create_symlink(f.path() / "target", f.path() / "mpv.conf");
  r = user_mpv_conf(f.path());
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(fs::exists(f.path() / "target"));
  EXPECT_TRUE(fs::is_symlink(f.path() / "mpv.conf"));

  // No config folder: its error text is the answer.
  r = user_mpv_conf(std::nullopt, "unknown path");
  EXPECT_EQ(r.error(), "unknown path");
  // A folder that does not exist: the create fails, nothing is made.
  r = user_mpv_conf(d.path() / "missing");
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(fs::exists(d.path() / "missing"));
}

TEST(MpvConf, OptionLines) {
  const std::string text =
      "  vo = gpu  \n"
      "sub-font=\"Noto Sans\"\r\n"
      "title='quoted'\n"
      "mixed=\"'both'\"\n"
      "wid=1234\n"
      "=no-key\n"
      "# comment=1\n"
      "   # indented comment=1\n"
      "no equals sign\n"
      "\n"
      "glsl-shader=a=b\n"
      "\xc2\xa0nbsp\xe3\x80\x80=\xe3\x80\x80x\xc2\xa0\n"
      "profile=one\n"
      "profile=two";
  Options expected = {{"vo", "gpu"},       {"sub-font", "Noto Sans"}, {"title", "quoted"},
                      {"mixed", "both"},   {"glsl-shader", "a=b"},    {"nbsp", "x"},
                      {"profile", "one"},  {"profile", "two"}};
  EXPECT_EQ(parse_options(text), expected);
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(parse_options(crlf), expected);
}

TEST(MpvConf, JsonForm) {
  UserMpvConf c{"/home/u/.config/app.halvane/mpv.conf", {{"vo", "gpu"}, {"a\"b", "\\"}}};
  EXPECT_EQ(to_json(c), R"({"path":"/home/u/.config/app.halvane/mpv.conf","options":[["vo","gpu"],["a\"b","\\"]]})");
  EXPECT_EQ(to_json(UserMpvConf{"/x/\xff", {}}), "{\"path\":\"/x/\xef\xbf\xbd\",\"options\":[]}");
}
