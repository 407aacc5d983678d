// Family names read from font files the test builds, and from a font of the
// system checked against fontconfig; listing and adding fonts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <vector>

#include "src/subtitle_fonts/subtitle_fonts.h"
#include "tests/support/temp_dir.h"

using hv::test::TempDir;
using hv::test::read_bytes;
using hv::test::write_bytes;

namespace fs = std::filesystem;
using namespace hv::subtitle_fonts;

namespace {

// Appends the low 16 bits of v, high byte first, so 0x0409 becomes 04 09. Anything above 0xFFFF is
// cut off silently, which callers must rule out for counts, lengths and offsets.
void be16(std::string& b, std::uint32_t v) {
  b += char(v >> 8);
  b += char(v);
}
// Two be16 calls, high half first: 0x00010000 becomes 00 01 00 00.
void be32(std::string& b, std::uint32_t v) {
  be16(b, v >> 16);
  be16(b, v & 0xFFFF);
}

// The fields stand in the order the table stores them, and the tests fill them by position, so
// reordering them changes every fixture. `bytes` is already encoded for its platform; name_table
// adds the length and offset.
struct NameRecord {
  std::uint16_t platform, encoding, language, name_id;
  std::string bytes;
};

// Right for ASCII only: each char becomes one unit, "A" giving 00 41. The cast to uint8_t keeps a
// negative char from being sign-extended into the high byte.
std::string utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) be16(out, std::uint8_t(c));
  return out;
}

std::string name_table(const std::vector<NameRecord>& records) {
  std::string t, strings;
  be16(t, 0);
  be16(t, std::uint32_t(records.size()));
  // Where the string storage begins: a 6-byte header plus 12 bytes per record, so 18 for one
  // record.
  be16(t, std::uint32_t(6 + 12 * records.size()));
  for (const NameRecord& r : records) {
    be16(t, r.platform);
    be16(t, r.encoding);
    be16(t, r.language);
    be16(t, r.name_id);
    be16(t, std::uint32_t(r.bytes.size()));
    // The offset counts from the start of the storage and must be taken before this record's bytes
    // are appended. After a first name of 10 bytes, the second record gets 10.
    be16(t, std::uint32_t(strings.size()));
    strings += r.bytes;
  }
  return t + strings;
}

// One sfnt font whose only table is "name", placed at `base` in its file.
std::string font_with_table(std::uint32_t base, const std::string& table) {
  std::string f;
  be32(f, 0x00010000);
  be16(f, 1);
  be16(f, 16);
  be16(f, 0);
  be16(f, 0);
  f += "name";
  // The table checksum stays zero, so the tests hold only while the reader does not insist on a
  // correct one.
  be32(f, 0);
  // Table offsets count from the start of the file, not of the font, hence `base`. The 12-byte
  // header and one 16-byte directory entry put the table at 28 in a lone font.
  be32(f, base + 12 + 16);
  be32(f, std::uint32_t(table.size()));
  return f + table;
}

std::string font_at(std::uint32_t base, const std::vector<NameRecord>& records) {
  return font_with_table(base, name_table(records));
}

std::string font(const std::vector<NameRecord>& records) { return font_at(0, records); }

// A Windows (3) Unicode (1) record with name id 1, the family name; the default language 0x0409 is
// US English.
NameRecord win(const std::string& s, std::uint16_t lang = 0x0409) { return {3, 1, lang, 1, utf16(s)}; }

// The reader takes a descriptor, so the bytes go through a real file, which lives in a temporary
// folder of this call.
std::vector<std::string> families_of(const std::string& bytes) {
  TempDir dir;
  write_bytes(dir.path() / "f.ttf", bytes);
  int fd = ::open((dir.path() / "f.ttf").c_str(), O_RDONLY);
  auto out = read_font_families(fd);
  ::close(fd);
  return out;
}

// A collection of fonts each with the given family.
std::string collection(const std::vector<std::string>& families, std::uint32_t declared) {
  std::string head = "ttcf";
  be32(head, 0x00010000);
  be32(head, declared);
  // The fonts follow the 12-byte header and one 4-byte offset per declared font: with three
  // declared, the first starts at 24.
  const std::uint32_t first = 12 + 4 * declared;
  std::string body;
  std::vector<std::uint32_t> offsets;
  for (const std::string& f : families) {
    // The offset is recorded before the font is appended, and the same value is its base, so its
    // table offset is right within the whole file.
    offsets.push_back(first + std::uint32_t(body.size()));
    body += font_at(offsets.back(), {win(f)});
  }
  // A declared font with no family behind it gets an offset far past the end of the file.
  for (std::uint32_t i = 0; i < declared; ++i) be32(head, i < offsets.size() ? offsets[i] : 0xFFFFFF00u);
  return head + body;
}

}  // namespace

TEST(FontFamilies, RankAndDecodeRules) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> want;
  };
  // In the last case the table for "abcd" is 6 + 12 + 8 = 26 bytes, cut to 24: the record still
  // claims 8 bytes of string where 6 remain. The surrogate case gives its length explicitly
  // because the literal holds a zero byte.
  const Case cases[] = {
      {"English Windows name wins over German and Mac",
       font({{1, 0, 0, 1, "MacName"}, win("Deutsch", 0x0407), win("English")}), {"English"}},
      {"other Windows language before Unicode platform", font({{0, 3, 0, 1, utf16("Uni")}, win("Other", 0x0407)}),
       {"Other"}},
      {"Mac Roman with a high byte gives nothing", font({{1, 0, 0, 1, "Caf\xe9"}}), {}},
      {"Mac Roman ASCII is taken", font({{1, 0, 0, 1, " Plain "}}), {"Plain"}},
      {"only family names count", font({{3, 1, 0x0409, 4, utf16("Full Name")}}), {}},
      {"unpaired surrogate skips the record", font({{3, 1, 0x0409, 1, std::string("\xd8\x00\x00\x41", 4)}, win("Next", 0x0407)}),
       {"Next"}},
      {"blank name skips the record", font({win("   "), win("Kept", 0x0407)}), {"Kept"}},
      {"a file too short for a header", "OTTO", {}},
      {"a string outside the table", font_with_table(0, name_table({win("abcd")}).substr(0, 6 + 12 + 6)), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(families_of(c.bytes), c.want) << c.name;
}

TEST(FontFamilies, CollectionsReadAtMost64FontsAndNameEachFamilyOnce) {
  std::vector<std::string> fams;
  for (int i = 0; i < 100; ++i) fams.push_back("F" + std::to_string(i));
  auto got = families_of(collection(fams, 100));
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got.front(), "F0");
  EXPECT_EQ(got.back(), "F63");
  // Repeats are dropped and the first appearance keeps its place.
  EXPECT_EQ(families_of(collection({"Same", "Same", "Other"}, 3)), (std::vector<std::string>{"Same", "Other"}));
}

TEST(FontFamilies, SystemFontAgreesWithFontconfig) {
  const fs::path ttf = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  if (!fs::exists(ttf)) GTEST_SKIP() << "no DejaVu font here";
  std::string want;
  if (FILE* p = ::popen(("fc-scan --format '%{family[0]}' " + ttf.string()).c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) want += buf;
    ::pclose(p);
  }
  // popen starts a shell even when fc-scan is missing, so the missing tool shows as empty output
  // rather than a null pipe.
  if (want.empty()) GTEST_SKIP() << "fc-scan not available";
  EXPECT_EQ(families_of(read_bytes(ttf)), std::vector<std::string>{want});
}

// The extension matches in any case, but the name must be a plain file name: separators, dot
// entries and a bare "ttf" are refused.
TEST(FontFileNames, AcceptedNames) {
  EXPECT_TRUE(is_font_file_name("Arial.TTF"));
  EXPECT_TRUE(is_font_file_name("a.otc"));
  for (const char* bad : {"font.woff", "sub/a.ttf", "..", ".", "", "ttf", "a.ttf/"}) EXPECT_FALSE(is_font_file_name(bad)) << bad;
}

TEST(CustomFonts, AddListAndRefuse) {
  TempDir dir;
  // Not created here, so the first install has to make both levels.
  const fs::path folder = dir.path() / "data" / "subtitle-fonts";
  // The families "alpha" and "Alpha" differ only in case, which makes the listing below fall back
  // on file names.
  write_bytes(dir.path() / "Zeta.ttf", font({win("alpha")}));
  write_bytes(dir.path() / "b.otf", font({win("Alpha")}));
  write_bytes(dir.path() / "none.ttf", font({{1, 0, 0, 1, "\xff"}}));
  write_bytes(dir.path() / "empty.ttf", "");
  // A valid font inside, so only the extension can be the reason for its refusal.
  write_bytes(dir.path() / "notes.txt", font({win("Text")}));

  auto added = install_custom_font((dir.path() / "Zeta.ttf").string(), folder);
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added->name, "Zeta.ttf");
  EXPECT_EQ(added->families, std::vector<std::string>{"alpha"});
  ASSERT_TRUE(install_custom_font((dir.path() / "b.otf").string(), folder));

  struct Refusal {
    std::string source;
    std::string error;
  };
  // The first row relies on Zeta.ttf having been installed above.
  const Refusal refusals[] = {
      {(dir.path() / "Zeta.ttf").string(), "font_exists"},
      {(dir.path() / "empty.ttf").string(), "font_size"},
      {(dir.path() / "none.ttf").string(), "font_invalid"},
      {(dir.path() / "notes.txt").string(), "font_invalid"},
      {dir.path().string(), "font_invalid"},
  };
  for (const Refusal& r : refusals) {
    auto got = install_custom_font(r.source, folder);
    ASSERT_FALSE(got) << r.source;
    EXPECT_EQ(got.error(), r.error) << r.source;
  }
  // The refused second install left the stored copy intact.
  EXPECT_EQ(read_bytes(folder / "Zeta.ttf"), read_bytes(dir.path() / "Zeta.ttf"));

  // A folder and a link with font names are not listed; an unreadable font
  // is listed without families.
  fs::create_directory(folder / "dir.ttf");
  // The target is a valid font, so the link is left out for being a link and not for its content.
  fs::create_symlink(dir.path() / "b.otf", folder / "link.ttf");
  write_bytes(folder / "broken.ttc", "ttcf");
  auto list = list_custom_fonts(folder);
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> names;
  // Keeps the order of the listing. In byte order "Z" (0x5A) comes before "b" (0x62), so b.otf
  // coming first shows that the file name comparison ignores case too.
  for (const auto& f : *list) names.push_back(f.name);
  // Equal first families (ignoring case) order by file name.
  EXPECT_EQ(names, (std::vector<std::string>{"b.otf", "Zeta.ttf", "broken.ttc"}));

  // Only the start of the message is compared; rfind with position 0 tests for a prefix.
  auto missing = list_custom_fonts(dir.path() / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("cannot read custom font directory: ", 0), 0u);
}

TEST(CustomFonts, SizeLimitIsInclusive) {
  TempDir dir;
  std::string big = font({win("Big")});
  // The zero padding goes after the name table, so its offsets still hold and the font stays
  // readable at exactly the limit.
  big.resize(kMaxFontBytes, '\0');
  write_bytes(dir.path() / "big.ttf", big);
  EXPECT_TRUE(install_custom_font((dir.path() / "big.ttf").string(), dir.path() / "fonts"));
  big.push_back('\0');
  // A new file name, so the refusal cannot be font_exists.
  write_bytes(dir.path() / "bigger.ttf", big);
  auto got = install_custom_font((dir.path() / "bigger.ttf").string(), dir.path() / "fonts");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "font_size");
}

// Extensions are given without the dot and matched whole: "tt" and "ttfx" both fail.
TEST(FontFiles, Extensions) {
  for (const char* yes : {"ttf", "OTF", "tTc", "otc"}) EXPECT_TRUE(is_font_file_extension(yes)) << yes;
  for (const char* no : {"ttfx", "woff", "", "tt", "pfb"}) EXPECT_FALSE(is_font_file_extension(no)) << no;
  EXPECT_EQ(font_dir_create_error(std::make_error_code(std::errc::permission_denied)),
            "cannot create custom font directory: Permission denied");
}
