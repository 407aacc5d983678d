/*
 * Checks which peer sources are chosen for a torrent and which addresses and tracker strings are
 * accepted, by calling the functions directly on a session object filled in by hand. The plan test
 * alters one session step by step, so each expectation rests on the settings left by the steps
 * before it.
 */
#include <gtest/gtest.h>

#include "engine/session/peer_sources.h"
#include "engine/session/session.h"

using namespace hv::engine;

namespace {
PeerSourceRequest req(std::vector<std::string> trackers, bool is_private, bool announce = true) {
  PeerSourceRequest r;
  r.info_hash = Id20::from_bytes(std::string(20, 'i'));
  r.trackers = std::move(trackers);
  r.is_private = is_private;
  r.announce = announce;
  return r;
}
}  // namespace

TEST(PeerSources, Plan) {
  TorrentSession s;
  s.dht.emplace();
  s.extra_trackers = {"http://extra/announce"};
  s.announce_port = 6881;

  auto p = session_peer_source_plan(s, req({"http://a", "http://b", "http://c"}, true));
  EXPECT_EQ(p.trackers, (std::set<std::string>{"http://a"}));  // private: the first one only
  EXPECT_FALSE(p.dht);
  EXPECT_EQ(p.tracker_port, 6881);

  // With a single tracker of its own, even a private torrent gets the session's extra ones, unlike
  // the three-tracker case above.
  p = session_peer_source_plan(s, req({"http://a"}, true));
  EXPECT_EQ(p.trackers, (std::set<std::string>{"http://a", "http://extra/announce"}));

  // Trackers form a set, so the repeated URL counts once.
  p = session_peer_source_plan(s, req({"http://a", "http://a"}, false));
  EXPECT_EQ(p.trackers, (std::set<std::string>{"http://a", "http://extra/announce"}));
  EXPECT_TRUE(p.dht);
  EXPECT_EQ(p.dht_lsd_port, 6881);

  // A paused or listing add looks peers up without announcing our port.
  p = session_peer_source_plan(s, req({}, false, false));
  EXPECT_TRUE(p.dht);
  EXPECT_FALSE(p.dht_lsd_port);

  s.disable_trackers = true;
  p = session_peer_source_plan(s, req({"http://a"}, false));
  EXPECT_TRUE(p.trackers.empty());

  // No DHT, no trackers, no peers: no source at all.
  s.dht.reset();
  s.announce_port.reset();
  EXPECT_FALSE(session_peer_source_plan(s, req({"http://a"}, false)).any());
  s.disable_trackers = false;
  // Trackers are back on but the announce port was reset, so the plan carries the placeholder
  // port.
  p = session_peer_source_plan(s, req({"udp://t:1"}, false));
  EXPECT_EQ(p.tracker_port, kNoAnnouncePort);
}

TEST(PeerSources, UsableAddressesAndTrackerText) {
  using boost::asio::ip::make_address;
  EXPECT_TRUE(peer_addr_usable({make_address("10.0.0.1"), 1}, false));
  // Port 0 cannot be dialled.
  EXPECT_FALSE(peer_addr_usable({make_address("10.0.0.1"), 0}, false));
  EXPECT_FALSE(peer_addr_usable({make_address("0.0.0.0"), 1}, true));
  EXPECT_FALSE(peer_addr_usable({make_address("224.0.0.1"), 1}, true));
  EXPECT_FALSE(peer_addr_usable({make_address("127.0.0.1"), 1}, false));
  // The flag admits loopback, but not the unspecified or multicast addresses above.
  EXPECT_TRUE(peer_addr_usable({make_address("127.0.0.1"), 1}, true));
  // An IPv4-mapped address is judged by the IPv4 address inside it.
  EXPECT_FALSE(peer_addr_usable({make_address("::ffff:127.0.0.1"), 1}, false));
  EXPECT_EQ(tracker_url_from_bytes("http://t/a"), "http://t/a");
  // The byte 0xff never occurs in valid UTF-8.
  EXPECT_FALSE(tracker_url_from_bytes("http://t/\xff"));
}
