// Prints what our feed reader makes of a feed file, as one line of JSON,
// for the comparison with python3-feedparser:
//   feed_facts FILE
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "src/feeds/feeds.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: feed_facts FILE\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  auto doc = hv::feeds::parse_feed_document(hv::feeds::decode_feed_text(bytes));
  nlohmann::ordered_json out;
  if (!doc) {
    out = {{"ok", false}, {"error", doc.error()}};
  } else {
    out["ok"] = true;
    out["title"] = doc->title ? nlohmann::ordered_json(*doc->title) : nlohmann::ordered_json(nullptr);
    out["items"] = nlohmann::ordered_json::array();
    for (const auto& i : doc->items) {
      nlohmann::ordered_json e;
      e["title"] = i.title;
      e["torrent_url"] = i.torrent_url ? nlohmann::ordered_json(*i.torrent_url) : nlohmann::ordered_json(nullptr);
      e["magnet"] = i.magnet ? nlohmann::ordered_json(*i.magnet) : nlohmann::ordered_json(nullptr);
      out["items"].push_back(std::move(e));
    }
  }
  std::cout << out.dump() << "\n";
  return 0;
}
