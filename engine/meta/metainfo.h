#pragma once
// Torrent metainfo: the info dictionary, its hash, the file list laid end
// to end and the piece hashes. Everything here is checked when read: file
// paths never leave the torrent's folder, and the number of piece hashes
// matches the piece count the lengths imply.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/meta/id20.h"
#include "engine/meta/lengths.h"
#include "engine/meta/sha1.h"

namespace hv::engine {

struct FileAttrs {
  bool padding = false;     // 'p'
  bool hidden = false;      // 'h'
  bool symlink = false;     // 'l'
  bool executable = false;  // 'x'
};

struct TorrentFile {
  std::vector<std::string> components;  // path relative to the torrent folder
  std::uint64_t length = 0;
  std::uint64_t offset = 0;       // of its first byte in the torrent
  std::uint32_t first_piece = 0;  // piece range [first_piece, end_piece)
  std::uint32_t end_piece = 0;
  FileAttrs attrs;

  bool is_padding() const { return attrs.padding; }
  // Components joined with '/', as the torrent writes them.
  std::string relative_path() const;
  // Where the file lies under the torrent folder: each component as
  // disk_name gives it, joined with '/'. Every reader of the folder goes
  // through this.
  std::string disk_relative_path() const;
  // The path to show: each component as shown_name gives it, joined with '/'.
  std::string shown_path() const;
};

// The error of a torrent made only for BitTorrent v2 (no v1 piece hashes).
inline constexpr std::string_view kV2OnlyTorrent = "this torrent is made for BitTorrent v2 only, which is not supported";

enum class HashCompare { Match, NoMatch, NoSuchPiece };

struct TorrentMetadata {
  Id20 info_hash;
  std::string info_bytes;  // the raw bencoded info dictionary
  std::string name;        // may be empty for a single nameless file
  std::uint32_t piece_length = 0;
  std::string piece_hashes;  // 20 bytes per piece
  bool is_private = false;
  bool single_file = false;
  std::vector<TorrentFile> files;
  TorrentLengths lengths;

  HashCompare compare_hash(std::uint32_t piece, const Sha1Digest& digest) const;
};

// Reads an info dictionary from its raw bytes. Throws Error.
TorrentMetadata parse_info_dict(std::string_view info_bytes);

struct TorrentFileDecoded {
  TorrentMetadata meta;
  std::string announce;
  std::vector<std::vector<std::string>> announce_list;
  // Every tracker, announce first, then the list in order, without repeats.
  std::vector<std::string> trackers() const;
};

// Reads a whole torrent file. Throws Error ("error decoding torrent").
TorrentFileDecoded torrent_file_decode(std::string_view bytes);

// A torrent file around raw info bytes: "announce" (first tracker or empty),
// "announce-list" (one tier with every tracker) and "info" unchanged.
std::string torrent_file_build(std::string_view info_bytes, const std::vector<std::string>& trackers);

// A torrent's path component as it is named on disk: control characters
// (C0, DEL, C1) and bidirectional controls become "_", and a component of
// more than 255 bytes (the longest name a folder entry can have) is cut to
// fit, keeping its extension and a digest of the whole so that two long
// names stay apart. Anything else, invalid UTF-8 included, is kept.
std::string disk_name(std::string_view component);
// The component as text to show: invalid UTF-8 replaced, C0 controls and
// DEL as their control pictures (U+2400...), C1 and bidirectional controls
// as "<U+202E>" and the like, so nothing in a name moves or hides the text.
std::string shown_name(std::string_view component);

// A path component that may be joined under a folder: not empty, not "." or
// "..", and without '/' or NUL bytes.
bool is_safe_path_component(std::string_view c);

}  // namespace hv::engine
