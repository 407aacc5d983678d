/*
 * Reads torrent metainfo from bencoded bytes and builds a torrent file back around raw info bytes.
 * torrent_file_decode decodes the outer dictionary and hands the untouched bytes of its info entry
 * to parse_info_dict, which hashes them, reads and checks the fields, then lays the files end to
 * end to get offsets and piece ranges. TorrentFile keeps path components as the torrent wrote
 * them; disk_name and shown_name derive the names for the folder and for messages on demand. Bad
 * input ends in an Error, which the file decoder wraps in one of its own.
 */
#include "engine/meta/metainfo.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_map>

#include "engine/bencode/bencode.h"
#include "engine/errors/error.h"
#include "engine/errors/log.h"
#include "base/utf8/utf8.h"

namespace hv::engine {

namespace {

namespace bc = hv::bencode;
constexpr std::string_view kTarget = "engine::meta";
// Far beyond any real torrent; keeps offsets well inside 64 bits.
constexpr std::uint64_t kMaxFileLength = 1ull << 50;
// Also keeps the piece length, read as a signed 64-bit number, within the 32 bits it is stored in.
constexpr std::int64_t kMaxPieceLength = 1ll << 30;

// Each component is checked by itself before any joining, so a '/' inside one cannot pass for a
// separator and ".." cannot climb out of the folder. One bad component refuses the whole torrent,
// and so does an empty list.
std::vector<std::string> read_path(const bc::List& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& v : list) {
    const std::string* s = v.string_if();
    if (!s) throw Error("file path component is not a string");
    if (!is_safe_path_component(*s)) throw Error("unsafe file path component in torrent: \"" + *s + "\"");
    out.push_back(*s);
  }
  if (out.empty()) throw Error("file path is empty");
  return out;
}

// Without an "attr" string all flags stay off. Letters add up in any order, so "hx" sets hidden
// and executable; an unknown letter is logged and skipped instead of refusing the torrent.
FileAttrs read_attrs(const bc::Value& file) {
  FileAttrs a;
  const std::string* attr = file.get_string("attr");
  if (!attr) return a;
  for (char c : *attr) {
    switch (c) {
      case 'p': a.padding = true; break;
      case 'h': a.hidden = true; break;
      case 'l': a.symlink = true; break;
      case 'x': a.executable = true; break;
      default: log::debug(kTarget, "unknown file attribute", {{"attr", std::string(1, c)}}); break;
    }
  }
  return a;
}

std::uint64_t read_length(const bc::Value& v) {
  auto len = v.get_int("length");
  if (!len) throw Error("file length is missing");
  // Zero and exactly 2^50 pass. The bound on each file also lets parse_info_dict add a length to
  // its running total without wrapping.
  if (*len < 0 || static_cast<std::uint64_t>(*len) > kMaxFileLength) throw Error("file length out of range");
  return static_cast<std::uint64_t>(*len);
}

// The longest name of a folder entry, in bytes.
constexpr std::size_t kMaxNameBytes = 255;
// A longer "extension" is part of the name, not an extension.
constexpr std::size_t kMaxExtensionBytes = 32;

// Decodes the n-byte sequence at i without checking it, so n must come from sequence_length and
// not be 0. For E2 80 AE, n is 3: 2 << 12, 0 << 6 and 0x2E give U+202E.
std::uint32_t code_point(std::string_view s, std::size_t i, std::size_t n) {
  // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended where char
  // is signed.
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

// Takes code points, not bytes: 0x9F as a later byte of a valid longer sequence is not a control,
// while U+009F is.
bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The marks that reorder or hide the text around them.
bool is_bidi_control(std::uint32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Walks the valid sequences of `s`, handing each code point with its bytes;
// bytes of invalid parts come one at a time with no code point.
template <typename F>
void each_char(std::string_view s, F&& f) {
  // The position moves on by at least one byte each turn, so the walk ends on any input, and the
  // pieces handed to f add up to exactly s.
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = hv::utf8::sequence_length(s, i);
    if (n == 0) {
      f(std::optional<std::uint32_t>(), s.substr(i, 1));
      ++i;
      continue;
    }
    f(std::optional<std::uint32_t>(code_point(s, i, n)), s.substr(i, n));
    i += n;
  }
}

// The end of the longest start of `s` that fits in `bytes` without cutting
// a UTF-8 sequence.
std::size_t fitting_prefix(std::string_view s, std::size_t bytes) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    // An invalid byte counts as a sequence of one, so broken text is measured too and the loop
    // still advances.
    const std::size_t n = std::max<std::size_t>(hv::utf8::sequence_length(s, i), 1);
    // With "aé" (61 C3 A9) and room for 2 bytes, the two-byte sequence would end at 3, so the
    // result is 1.
    if (i + n > bytes) break;
    i += n;
    end = i;
  }
  return end;
}

// Builds stem, mark and extension so that they come to at most 255 bytes. `name` is the text after
// replacement, but the digest is taken of `original`, so long names that differ only in replaced
// characters still get different marks.
std::string shortened(const std::string& name, std::string_view original) {
  std::string_view ext;
  // A dot in first place starts a name, not an extension. The 32 bytes include the dot, and the
  // bound leaves the stem plenty of room.
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0 && name.size() - dot <= kMaxExtensionBytes)
    ext = std::string_view(name).substr(dot);
  static const char* hex = "0123456789abcdef";
  const auto digest = sha1(original);
  std::string mark = "~";
  // Four digest bytes become eight hex digits, so the mark is 9 bytes with its "~". A 300-byte
  // name ending in ".mkv" keeps 255 - 9 - 4 = 242 bytes of its stem, or slightly fewer when a
  // sequence would be cut.
  for (int k = 0; k < 4; ++k) {
    mark += hex[digest[k] >> 4];
    mark += hex[digest[k] & 15];
  }
  const std::string_view stem = std::string_view(name).substr(0, name.size() - ext.size());
  std::string out(stem.substr(0, fitting_prefix(stem, kMaxNameBytes - mark.size() - ext.size())));
  out += mark;
  out += ext;
  return out;
}

// f is applied to each component before joining, so the slashes in the result are separators put
// in here.
std::string joined(const std::vector<std::string>& parts, std::string (*f)(std::string_view)) {
  std::string out;
  for (const auto& c : parts) {
    if (!out.empty()) out += '/';
    out += f(c);
  }
  return out;
}

// Two files at one place on disk would overwrite each other's data, and a
// file cannot lie under another: its folder would have to be that file.
void check_disk_layout(const std::vector<TorrentFile>& files) {
  // Sized once and never resized: the keys of `at` are views into these strings and would dangle
  // if the strings moved.
  std::vector<std::string> paths(files.size());
  std::unordered_map<std::string_view, std::size_t> at;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Padding files are left out of the comparison. Their path stays empty, so the second loop
    // finds no slash in it.
    if (files[i].is_padding()) continue;
    paths[i] = files[i].disk_relative_path();
    auto [it, fresh] = at.emplace(paths[i], i);
    if (!fresh)
      throw Error("files \"" + files[it->second].shown_path() + "\" and \"" + files[i].shown_path() +
                  "\" of the torrent get the same name on disk");
  }
  // Needs the finished map from the first loop, because the file that blocks a folder may come
  // later in the list.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string_view path = paths[i];
    // Looks up each proper parent: for "a/b/c" these are "a" and "a/b". The full path is not
    // tried, as it would find the file itself.
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      if (auto under = at.find(path.substr(0, slash)); under != at.end())
        throw Error("file \"" + files[i].shown_path() + "\" lies under \"" + files[under->second].shown_path() +
                    "\", another file of the torrent");
    }
  }
}

bool is_trailing_filler(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '\0';
}

// The length counts bytes, not characters: "info" is written as 4:info and an empty string as 0:.
void write_string(std::string& out, std::string_view s) {
  out += std::to_string(s.size());
  out += ':';
  out += s;
}

}  // namespace

// Refuses just what would change the structure of a path. Control characters and over-long names
// pass here and are handled later by disk_name.
bool is_safe_path_component(std::string_view c) {
  if (c.empty() || c == "." || c == "..") return false;
  return c.find('/') == std::string_view::npos && c.find('\0') == std::string_view::npos;
}

std::string disk_name(std::string_view component) {
  std::string out;
  out.reserve(component.size());
  each_char(component, [&](std::optional<std::uint32_t> cp, std::string_view bytes) {
    // Bytes of invalid UTF-8 arrive without a code point and so are copied unchanged.
    if (cp && (is_control(*cp) || is_bidi_control(*cp)))
      out += '_';
    else
      out += bytes;
  });
  // Measured after the replacement, since that can shrink a name: a C1 control takes two bytes in
  // UTF-8 and its "_" one.
  if (out.size() > kMaxNameBytes) return shortened(out, component);
  return out;
}

std::string shown_name(std::string_view component) {
  const std::string text = hv::utf8::lossy(component);
  std::string out;
  out.reserve(text.size());
  each_char(text, [&](std::optional<std::uint32_t> cp, std::string_view bytes) {
    if (cp && (*cp < 0x20 || *cp == 0x7F)) {
      // The control pictures lie in the order of the controls, so a tab (0x09) shows as U+2409.
      // DEL is out of that row and has its own picture, U+2421.
      hv::utf8::append(out, *cp == 0x7F ? 0x2421 : 0x2400 + *cp);
    } else if (cp && (is_control(*cp) || is_bidi_control(*cp))) {
      static const char* hex = "0123456789ABCDEF";
      out += "<U+";
      // Four digits are enough, as the largest code point that gets here is U+2069. U+0085 comes
      // out as <U+0085>.
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(*cp >> shift) & 15];
      out += '>';
    } else {
      out += bytes;
    }
  });
  return out;
}

std::string TorrentFile::disk_relative_path() const { return joined(components, disk_name); }

std::string TorrentFile::shown_path() const { return joined(components, shown_name); }

// Uses the raw bytes, so it tells apart paths that disk_name may map to one name. Use
// disk_relative_path to reach the file in the folder.
std::string TorrentFile::relative_path() const {
  std::string out;
  for (const auto& c : components) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

HashCompare TorrentMetadata::compare_hash(std::uint32_t piece, const Sha1Digest& digest) const {
  std::uint64_t at = std::uint64_t{piece} * 20;
  // Checked before the bytes are touched: with 40 bytes of hashes, piece 1 ends at 40 and is
  // compared, while piece 2 would end at 60 and gives NoSuchPiece.
  if (at + 20 > piece_hashes.size()) return HashCompare::NoSuchPiece;
  return std::memcmp(piece_hashes.data() + at, digest.data(), 20) == 0 ? HashCompare::Match : HashCompare::NoMatch;
}

TorrentMetadata parse_info_dict(std::string_view info_bytes) {
  bc::Value info;
  try {
    info = bc::decode(info_bytes);
  } catch (const bc::DecodeError& e) {
    throw Error(std::string("error decoding info dictionary: ") + e.what());
  }
  if (!info.is_dict()) throw Error("info is not a dictionary");

  TorrentMetadata m;
  m.info_bytes = std::string(info_bytes);
  // The hash is of the bytes as received, not of a re-encoding, which could differ and would then
  // name another torrent.
  m.info_hash.bytes = sha1(info_bytes);
  if (const std::string* name = info.get_string("name")) m.name = *name;

  auto pl = info.get_int("piece length");
  if (!pl || *pl <= 0 || *pl > kMaxPieceLength) throw Error("piece length is missing or out of range");
  m.piece_length = static_cast<std::uint32_t>(*pl);
  const std::string* pieces = info.get_string("pieces");
  // Version 2 is reported only when the v1 hashes are absent, so a torrent that carries both kinds
  // is read as v1.
  if (!pieces) {
    auto version = info.get_int("meta version");
    if (version && *version >= 2) throw Error(std::string(kV2OnlyTorrent));
  }
  if (!pieces || pieces->size() % 20) throw Error("pieces is missing or not a multiple of 20 bytes");
  m.piece_hashes = *pieces;
  if (auto priv = info.get_int("private")) m.is_private = *priv == 1;

  std::uint64_t total = 0;
  const bc::List* files = info.get_list("files");
  if (files) {
    if (!is_safe_path_component(m.name)) throw Error("unsafe torrent name: \"" + m.name + "\"");
    // Compares the paths as the torrent writes them. Paths that differ here can still meet on
    // disk, as "a" followed by byte 1 or byte 2 both become "a_"; check_disk_layout finds those
    // once the list is complete.
    std::set<std::string> seen;
    m.files.reserve(files->size());
    for (const auto& f : *files) {
      if (!f.is_dict()) throw Error("file entry is not a dictionary");
      const bc::List* path = f.get_list("path");
      if (!path) throw Error("file path is missing");
      TorrentFile tf;
      tf.components = read_path(*path);
      tf.length = read_length(f);
      tf.attrs = read_attrs(f);
      // Two real files at one path would overwrite each other's data.
      if (!tf.is_padding() && !seen.insert(tf.relative_path()).second)
        throw Error("duplicate file path in torrent: \"" + tf.relative_path() + "\"");
      m.files.push_back(std::move(tf));
    }
    if (m.files.empty()) throw Error("torrent has no files");
    check_disk_layout(m.files);
  } else {
    if (!info.find("length")) throw Error("torrent has neither length nor files");
    if (!is_safe_path_component(m.name)) throw Error("unsafe torrent name: \"" + m.name + "\"");
    TorrentFile tf;
    tf.components = {m.name};
    tf.length = read_length(info);
    tf.attrs = read_attrs(info);
    m.single_file = true;
    m.files.push_back(std::move(tf));
  }
  // Padding files take up room in the torrent like the others, so they count in the offsets and
  // the total.
  for (auto& f : m.files) {
    f.offset = total;
    total += f.length;
    // Tested after every addition: the total was at most 2^50 before it and a length is at most
    // 2^50, so the sum cannot wrap.
    if (total > kMaxFileLength) throw Error("torrent length out of range");
  }
  m.lengths = TorrentLengths::make(total, m.piece_length);
  const std::uint64_t expected = std::uint64_t{m.lengths.total_pieces()} * 20;
  // compare_hash and the piece ranges rely on this match. It also catches an empty "pieces", which
  // passes the test for a multiple of 20.
  if (m.piece_hashes.size() != expected)
    throw Error("number of piece hashes (" + std::to_string(m.piece_hashes.size() / 20) +
                ") does not match the number of pieces (" + std::to_string(m.lengths.total_pieces()) + ")");
  // With pieces of 16384 bytes, a file at offset 10000 of length 10000 has its last byte at 19999,
  // so its range is [0, 2). An empty file gets an empty range; it has no last byte, and at offset
  // 0 the subtraction would wrap.
  for (auto& f : m.files) {
    f.first_piece = static_cast<std::uint32_t>(f.offset / m.piece_length);
    f.end_piece = f.length == 0 ? f.first_piece
                                : static_cast<std::uint32_t>((f.offset + f.length - 1) / m.piece_length + 1);
  }
  return m;
}

// Empty texts are dropped, so the empty "announce" that torrent_file_build writes when there are
// no trackers does not come back as one. The search is linear and keeps the first place of each
// URL.
std::vector<std::string> TorrentFileDecoded::trackers() const {
  std::vector<std::string> out;
  auto add = [&](const std::string& t) {
    if (t.empty()) return;
    for (const auto& o : out)
      if (o == t) return;
    out.push_back(t);
  };
  add(announce);
  for (const auto& tier : announce_list)
    for (const auto& t : tier) add(t);
  return out;
}

TorrentFileDecoded torrent_file_decode(std::string_view bytes) {
  try {
    bc::Value root;
    try {
      std::size_t used = 0;
      // Decodes one value and reports where it ended, so that the bytes after it can be judged
      // here.
      root = bc::decode_prefix(bytes, used);
      // Files saved by hand or by some servers end with a line break or NUL
      // padding after the dictionary; anything else there is refused.
      for (std::size_t i = used; i < bytes.size(); ++i)
        if (!is_trailing_filler(bytes[i])) throw bc::DecodeError("trailing bytes", i);
    } catch (const bc::DecodeError& e) {
      throw Error(e.what());
    }
    const bc::Value* info = root.find("info");
    if (!info || !info->is_dict()) throw Error("torrent file has no info dictionary");
    TorrentFileDecoded out;
    // raw() passes on the info entry's own bytes, which the info hash depends on.
    out.meta = parse_info_dict(info->raw());
    if (const std::string* a = root.get_string("announce")) out.announce = *a;
    if (const bc::List* tiers = root.get_list("announce-list")) {
      for (const auto& tier : *tiers) {
        const bc::List* urls = tier.list_if();
        // A malformed tier or URL is skipped, because trackers are optional and the rest of the
        // torrent is still usable.
        if (!urls) continue;
        std::vector<std::string> t;
        for (const auto& u : *urls)
          if (const std::string* s = u.string_if()) t.push_back(*s);
        out.announce_list.push_back(std::move(t));
      }
    }
    return out;
  } catch (const Error& e) {
    // The inner error is cloned into the new one, so the cause stays available under the general
    // message.
    throw Error("error decoding torrent", e.clone());
  }
}

// Without trackers the result is d8:announce0:13:announce-listllee4:info, then the info bytes and
// a closing e. info_bytes must already be one complete bencoded dictionary; it goes in unchecked
// and unchanged, which preserves the info hash.
std::string torrent_file_build(std::string_view info_bytes, const std::vector<std::string>& trackers) {
  // Keys in sorted order: announce, announce-list, info.
  std::string out = "d";
  write_string(out, "announce");
  write_string(out, trackers.empty() ? std::string_view() : std::string_view(trackers.front()));
  write_string(out, "announce-list");
  out += "ll";
  for (const auto& t : trackers) write_string(out, t);
  out += "ee";
  write_string(out, "info");
  out += info_bytes;
  out += 'e';
  return out;
}

}  // namespace hv::engine
