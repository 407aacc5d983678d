// Prints what our reader makes of a torrent file or a magnet link, as one
// line of JSON, for the comparison with python3-libtorrent:
//   meta_facts torrent FILE
//   meta_facts magnet TEXT
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "base/utf8/utf8.h"
#include "engine/errors/error.h"
#include "engine/meta/magnet.h"
#include "engine/meta/metainfo.h"

using namespace hv::engine;
using nlohmann::ordered_json;

namespace {

// The whole file is read into memory before decoding, and a path that can't be opened hands the
// decoder an empty string. Nothing is caught here: errors thrown while decoding travel up to main,
// which turns them into the JSON error form.
ordered_json torrent_facts(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  const auto meta = torrent_file_decode(bytes).meta;
  ordered_json j;
  j["ok"] = true;
  // Names can hold bytes that aren't valid UTF-8, and dump() throws on such strings, so raw names
  // go through lossy first.
  j["name"] = hv::utf8::lossy(meta.name);
  j["info_hash"] = id20_fmt_hex(meta.info_hash);
  j["piece_length"] = meta.piece_length;
  j["total_size"] = meta.lengths.total_length();
  j["single_file"] = meta.single_file;
  j["files"] = ordered_json::array();
  for (const auto& f : meta.files) {
    ordered_json e;
    e["path"] = hv::utf8::lossy(f.relative_path());
    e["disk"] = hv::utf8::lossy(f.disk_relative_path());
    e["shown"] = f.shown_path();
    e["size"] = f.length;
    e["pad"] = f.is_padding();
    j["files"].push_back(std::move(e));
  }
  return j;
}

ordered_json magnet_facts(const std::string& text) {
  const auto m = Magnet::parse(text);
  ordered_json j;
  j["ok"] = true;
  j["info_hash"] = id20_fmt_hex(m.info_hash);
  // A link without a name gives null, which keeps it distinct from one whose name is empty.
  j["name"] = m.name ? ordered_json(hv::utf8::lossy(*m.name)) : ordered_json(nullptr);
  j["trackers"] = ordered_json::array();
  for (const auto& t : m.trackers) j["trackers"].push_back(hv::utf8::lossy(t));
  j["peers"] = ordered_json::array();
  for (const auto& p : m.peers) j["peers"].push_back(hv::utf8::lossy(p));
  j["select_only"] = m.select_only ? ordered_json(*m.select_only) : ordered_json(nullptr);
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: meta_facts torrent FILE | meta_facts magnet TEXT\n";
    return 2;
  }
  const std::string kind = argv[1], arg = argv[2];
  ordered_json out;
  try {
    // Every first argument other than "torrent" is taken as a magnet link, so a misspelled kind
    // ends up in the magnet parser.
    out = kind == "torrent" ? torrent_facts(arg) : magnet_facts(arg);
  } catch (const Error& e) {
    out = {{"ok", false}, {"error", hv::utf8::lossy(e.chain())}};
  } catch (const std::exception& e) {
    out = {{"ok", false}, {"error", hv::utf8::lossy(e.what())}};
  }
  // A failed parse still prints a line and exits with 0; callers must look at "ok". Only a wrong
  // argument count returns 2.
  std::cout << out.dump() << "\n";
  return 0;
}
