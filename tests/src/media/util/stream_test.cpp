/*
 * Runs the streaming helpers over tables of inputs and expected outputs: range headers,
 * percent-encoding, media types, stream URLs and file fingerprints. Each case is independent of
 * the others in its table except for the fingerprint rows, which rewrite one file in turn. Failure
 * messages stream the input, since a loop gives no other hint of the row at fault. The fingerprint
 * test also changes the working directory of the whole process, so it has to put it back for the
 * tests that follow.
 */
#include "src/media/util/stream.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "tests/support/temp_dir.h"

using hv::media::ByteRangeRequest;
using hv::media::parse_range_header;

// Bounds are inclusive and clamped to the file. A suffix counts back from the end: "bytes=-100" of
// 1000 gives 1000-100=900 to 999, and a suffix longer than the file starts at 0. Readable numbers
// that select nothing are unsatisfiable, while text that does not parse, or a list of ranges, is
// ignored. 18446744073709551615 still fits 64 bits, but one more overflows and counts as
// unreadable.
TEST(RangeHeader, Table) {
  const auto R = ByteRangeRequest::range;
  const auto U = ByteRangeRequest::unsatisfiable();
  const auto I = ByteRangeRequest::ignored();
  struct Case {
    const char* value;
    std::uint64_t total;
    ByteRangeRequest want;
  } cases[] = {
      {"bytes=0-", 1000, R(0, 999)},
      {"bytes=500-2000", 1000, R(500, 999)},
      {"  bytes=10-20\t", 1000, R(10, 20)},
      {"bytes= 10 - 20 ", 1000, R(10, 20)},
      {"bytes=-100", 1000, R(900, 999)},
      {"bytes=-5000", 1000, R(0, 999)},
      {"bytes=-1000", 1000, R(0, 999)},
      {"bytes=+5-", 1000, R(5, 999)},
      {"bytes=5-+7", 1000, R(5, 7)},
      {"bytes=999-999", 1000, R(999, 999)},
      {"bytes=1000-", 1000, U},
      {"bytes=20-10", 1000, U},
      {"bytes=-0", 1000, U},
      {"bytes=0-1,5-6", 1000, I},
      {"bytes=-", 1000, I},
      {"bytes=", 1000, I},
      {"bytes=5", 1000, I},
      {"bytes=a-5", 1000, I},
      {"bytes=+-5", 1000, I},
      {"bytes=-+", 1000, I},
      {"bytes=5-x", 1000, I},
      {"bytes=5-x", 3, U},  // the start is judged before the end is read
      {"bytes=0--5", 1000, I},
      {"Bytes=0-", 1000, I},
      {"items=0-5", 1000, I},
      {"bytes=18446744073709551615-", 1000, U},
      {"bytes=18446744073709551616-", 1000, I},
      {"bytes=0-18446744073709551616", 1000, I},
      {"bytes=0-18446744073709551615", 1000, R(0, 999)},
      {"bytes=-18446744073709551615", 1000, R(0, 999)},
      {"bytes=0-", 0, U},
      {"bytes=7-", 0, U},
      {"bytes=-5", 0, U},
      {"bytes=0-", UINT64_MAX, R(0, UINT64_MAX - 1)},
  };
  for (const auto& c : cases) {
    auto got = parse_range_header(c.value, c.total);
    EXPECT_EQ(got, c.want) << '"' << c.value << "\" on " << c.total << " bytes: kind " << int(got.kind)
                           << " " << got.first << "-" << got.last;
  }
}

// Encoding works on bytes, not characters, so the two UTF-8 bytes of one letter become two
// escapes. The slash is escaped too, because the result must stay a single path piece. The row
// with a zero byte passes its length, as a plain literal would end there.
TEST(PercentEncode, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a b~\xC3\xA4", "a%20b~%C3%A4"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"/?#%+&=", "%2F%3F%23%25%2B%26%3D"},
      {std::string("\x00\xff", 2), "%00%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hv::media::percent_encode_component(c.in), c.out) << c.in;
}

// Only the text after the last dot counts, in any case: "a.mkv.part" is judged by "part". A name
// without a dot is looked up whole, so "mp4" is a video while "README" falls back to the generic
// type.
TEST(Mime, Table) {
  struct Case {
    const char* name;
    const char* mime;
  } cases[] = {
      {"Movie.MKV", "video/x-matroska"}, {"clip.m2ts", "video/mp2t"},      {"README", "application/octet-stream"},
      {"name.", "application/octet-stream"}, {"mp4", "video/mp4"},        {"", "application/octet-stream"},
      {"a.M4V", "video/mp4"},            {"a.webm", "video/webm"},          {"a.mov", "video/quicktime"},
      {"a.avi", "video/x-msvideo"},      {"a.b.ts", "video/mp2t"},          {"a.mts", "video/mp2t"},
      {"a.m4a", "audio/mp4"},            {"a.AAC", "audio/mp4"},            {"a.mp3", "audio/mpeg"},
      {"a.flac", "audio/flac"},          {"a.mkv.part", "application/octet-stream"},
      {"a.flacc", "application/octet-stream"}, {"mkv.srt", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(hv::media::mime_for_extension(c.name), c.mime) << c.name;
}

// A raw '#' would begin a URL fragment and cut the name short, hence %23. A path ending in a slash
// has an empty last piece, and the URL then ends after the index.
TEST(StreamUrl, NameIsTheLastPieceEncoded) {
  EXPECT_EQ(hv::media::torrent_stream_url(50123, "abc", 2, "Show/Season 1/ep 01.mkv"),
            "http://127.0.0.1:50123/t/abc/2/ep%2001.mkv");
  EXPECT_EQ(hv::media::torrent_stream_url(1, "h", 0, "film #1.mp4"), "http://127.0.0.1:1/t/h/0/film%20%231.mp4");
  EXPECT_EQ(hv::media::torrent_stream_url(65535, "h", 10, "dir/"), "http://127.0.0.1:65535/t/h/10/");
}

// Expected values from SipHash-1-3 with keys 0 over the same bytes (path,
// 0xFF, size and modification second as 8 little-endian bytes each).
TEST(FileFingerprint, Table) {
  hv::test::TempDir dir;
  const std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());  // a path text the table can hold
  struct Case {
    const char* path;
    std::optional<std::string> bytes;  // none: no such file
    std::int64_t mtime;
    const char* want;
  } cases[] = {
      {"/nonexistent/halvane/clip.srt", std::nullopt, 0, "0bb49fb9b4198f71"},
      {"clip.srt", "12345", 1700000000, "41582f095ef631b9"},
      {"clip.srt", "12345", 1700000001, "7cc86c6a717e0702"},  // touched a second later
      {"clip.srt", "123456", 1700000000, "baa51f99a1ab5648"},
      {"clip.srt", "12345", -300000000, "73e5820f9e0781c3"},  // before 1970 counts as 0
  };
  for (const auto& c : cases) {
    if (c.bytes) {
      // Write first, then set the times: writing would replace the modification time with the
      // current one.
      hv::test::write_bytes(dir.path() / c.path, *c.bytes);
      timespec times[2] = {{c.mtime, 0}, {c.mtime, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, c.path, times, 0), 0);
    }
    // The relative name goes in, because the path text is part of the hash and a temporary
    // folder's full path would not give a fixed value.
    EXPECT_EQ(hv::media::file_fingerprint(c.path), c.want) << c.path << " " << c.mtime;
  }
  // Leave the temporary folder before it goes out of scope.
  std::filesystem::current_path(was);
}
