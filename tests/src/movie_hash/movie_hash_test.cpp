// The movie hash on files the test writes, against the sum computed here
// word by word.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "src/movie_hash/movie_hash.h"
#include "src/thumbs/cache/thumb_cache.h"
#include "tests/support/temp_dir.h"

using hv::test::TempDir;

namespace fs = std::filesystem;
using hv::movie_hash::release_hash;

namespace {

// The stream is a temporary, so it is flushed and closed before the path is returned to a reader.
fs::path write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

// Adds the size and the little-endian words of the first and last 64 KiB, modulo 2^64. Input must
// hold at least 65536 bytes, or the second start wraps below zero. The cast to an unsigned byte
// prevents sign extension from filling the upper bits of a word.
std::uint64_t reference(const std::string& bytes) {
  auto words = [&](std::size_t from) {
    std::uint64_t s = 0;
    for (std::size_t i = 0; i < 65536; i += 8) {
      std::uint64_t w = 0;
      for (int b = 0; b < 8; ++b) w |= std::uint64_t(std::uint8_t(bytes[from + i + std::size_t(b)])) << (8 * b);
      s += w;
    }
    return s;
  };
  return bytes.size() + words(0) + words(bytes.size() - 65536);
}

// Sixteen padded digits and the terminator fill the 17 bytes.
std::string hex(std::uint64_t v) {
  char t[17];
  std::snprintf(t, sizeof t, "%016llx", static_cast<unsigned long long>(v));
  return t;
}

}  // namespace

TEST(MovieHash, SumsLengthAndBothEnds) {
  TempDir d;
  std::mt19937_64 rng(7);
  // The length is not a multiple of 8: the last block starts at 1000003-65536=934467, so its words
  // are not aligned to the file's start.
  std::string random(1'000'003, '\0');
  for (char& c : random) c = char(rng());
  // The 16384 words each add -1 modulo 2^64, which leaves 131072-16384=114688, or 1c000 in hex.
  std::string ones(131072, '\xff');  // every word is 2^64-1: the sum wraps
  struct Case {
    const char* name;
    std::string bytes;
    std::string hash;
  } cases[] = {
      {"zeros of exactly 128 KiB", std::string(131072, '\0'), "0000000000020000"},
      {"wrapping sum", ones, hex(std::uint64_t(131072) - 16384)},
      {"random, middle not read", random, hex(reference(random))},
  };
  for (const Case& c : cases) {
    fs::path f = write(d.path() / "f.bin", c.bytes);
    auto r = release_hash(f.string());
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->hash, c.hash) << c.name;
    EXPECT_EQ(r->size, c.bytes.size()) << c.name;
  }
  // Changing a byte in the middle of a long file changes nothing.
  random[500000] ^= 1;
  write(d.path() / "f.bin", random);
  EXPECT_EQ(release_hash((d.path() / "f.bin").string())->hash, hex(reference(random)));
}

TEST(MovieHash, Refusals) {
  TempDir d;
  // One byte less than the two 64 KiB blocks together.
  write(d.path() / "short.bin", std::string(131071, 'a'));
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {(d.path() / "short.bin").string(), "file shorter than 128 KiB"},
      {(d.path() / "missing.mkv").string(), "No such file or directory"},
      {"http://example.invalid/a.mkv", "not a local file"},
      {"smb://" + (d.path() / "short.bin").string(), "not a local file"},
  };
  for (const Case& c : cases) {
    auto r = release_hash(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
  // The file under the private folder does not exist, yet the answer is "private": that check
  // comes before the file is opened.
  hv::thumbs::set_private_paths({(d.path() / "secret").string()}, false);
  auto r = release_hash((d.path() / "secret" / "missing.mkv").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "private");
  // The list outlives this test, so it is emptied for later ones.
  hv::thumbs::set_private_paths({}, false);
}
