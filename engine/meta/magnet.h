#pragma once
// Magnet links (BitTorrent v1 exact topic): info hash, trackers, display
// name, peer addresses and the selected-files hint.
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/meta/id20.h"

namespace hv::engine {

struct Magnet {
  Id20 info_hash;
  std::vector<std::string> trackers;  // "tr", in order, without repeats
  std::optional<std::string> name;    // "dn"
  std::vector<std::string> peers;     // "x.pe", host:port texts
  // "so": every such value merged in order, each index once; entries that
  // do not read are skipped. Absent when nothing readable was given.
  std::optional<std::vector<std::size_t>> select_only;

  // Keys compare without regard to case. Throws Error. Bounded: at most 64 KiB of text, 256 trackers or peers
  // and 65536 selected files.
  static Magnet parse(std::string_view text);
  std::string to_string() const;
};

std::string percent_encode_query(std::string_view s);

// An "x.pe" text as an address to dial: an IPv4 or bracketed IPv6 literal
// and a port from 1. Host names give none: a link never makes us look a
// name up.
std::optional<boost::asio::ip::tcp::endpoint> magnet_peer_endpoint(std::string_view text);

}  // namespace hv::engine
