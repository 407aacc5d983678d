// The add's failure texts, removal of torrents and refused incoming peers,
// on a session that reaches nothing but loopback.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fstream>

#include "engine/managed_torrent/file_stream.h"
#include "engine/managed_torrent/managed_torrent.h"
#include "engine/peer_wire/peer_wire.h"
#include "engine/session/add.h"
#include "engine/session/ops.h"
#include "engine/session/session.h"
#include "tests/engine/session/net_fixture.h"
#include "tests/engine/session/session_harness.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace hv::engine;

namespace {
// Loopback address for the one tracker each torrent here names. No test in the file starts a
// tracker on it, so an announce to it stays on this machine.
constexpr const char* kDeadTracker = "http://127.0.0.1:9/announce";

// Runs the add to its end and returns the whole error chain. An empty string means the add
// succeeded, so a case that was expected to fail shows up as a plain text mismatch. Only Error is
// caught; any other exception leaves the helper and fails the test.
std::string add_failure(hv::test::Runtime& rt, const std::shared_ptr<TorrentSession>& s, TorrentAddSource src,
                        TorrentAddOptions o = {}) {
  try {
    rt.run(session_add_torrent(s, std::move(src), std::move(o)));
    return {};
  } catch (const Error& e) {
    return e.chain();
  }
}

// Wraps the wait in a coroutine that rt.run can drive. The pointer is taken by value, so the
// coroutine frame keeps the torrent alive while it is suspended.
boost::asio::awaitable<void> initialized(std::shared_ptr<ManagedTorrent> t) { co_await t->wait_until_initialized(); }

// Dials the session from `from`, sends a handshake and reports whether the
// session closed the connection without answering.
bool closed_unanswered(std::uint16_t port, const char* from, const Id20& hash, const Id20& peer_id) {
  // Everything here is blocking and has no deadline: a session that kept the connection open and
  // silent would hang the test instead of returning false.
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.open(asio::ip::tcp::v4());
  // Binding before connecting fixes the source address the session sees. Linux accepts any
  // 127.x.x.x address here, so one machine can pose as several peers; port 0 lets the kernel pick
  // the port.
  sock.bind({asio::ip::make_address(from), 0});
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  auto hs = wire::serialize_handshake(hash, peer_id);
  boost::system::error_code ec;
  // The outcome of the write is deliberately not looked at, because the session may close before
  // the handshake is fully sent. The read below overwrites ec and decides.
  asio::write(sock, asio::buffer(hs), ec);
  std::array<std::uint8_t, 1> b{};
  // Waits for a single byte. If one arrives, ec is clear and the function returns false, since the
  // session has answered.
  asio::read(sock, asio::buffer(b), ec);
  // Both endings count as closed: a socket closed while it still holds unread input, such as our
  // handshake, sends a reset instead of an orderly end.
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}
}  // namespace

TEST(SessionAdd, FailureTexts) {
  // 40 KiB in 16 KiB pieces gives three pieces, the last of 8 KiB. The seeder is never started; it
  // only supplies a valid single-file torrent.
  hv::test::TrackedSeeder t(40 * 1024, 16384, {kDeadTracker});
  hv::test::TempDir out, web;
  hv::test::Runtime rt;
  auto o = hv::test::loopback_options();
  // Leaves the bare-hash case below without trackers to ask for peers, which its expected text
  // depends on.
  o.disable_trackers = true;
  auto s = rt.run(session_new(out.path(), o));
  const std::string hex = id20_fmt_hex(t.info_hash());
  const auto wport = hv::test::free_port();
  hv::test::ChildProcess server({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                 web.path().string(), std::to_string(wport)});
  // The 404 case needs a server that answers; without this wait it could fail on the connection
  // and give the download error instead.
  ASSERT_TRUE(hv::test::wait_for_listener(wport));
  const std::string missing = "http://127.0.0.1:" + std::to_string(wport) + "/none.torrent";
  // The port was free a moment ago and nothing listens on it, so the download fails at the
  // connection.
  const std::string closed = "http://127.0.0.1:" + std::to_string(hv::test::free_port()) + "/t.torrent";

  // Lets a table row name just the fields it changes; the rest keep their defaults.
  auto opts = [](auto f) {
    TorrentAddOptions x;
    f(x);
    return x;
  };
  struct Case {
    TorrentAddSource src;
    TorrentAddOptions opts;
    std::string want;  // the whole chain, or its start when it ends with "..."
  };
  const auto bytes = TorrentAddSource::bytes(t.torrent_bytes());
  // Schemes are matched in lower case, so upper-case ones are refused. Forty 'x' have the length
  // of a hash but are not hex and are judged as a magnet link, while forty hex digits get as far
  // as looking for peers. The torrent has one file, so id 0 is its last and id 1 is out of range.
  const std::vector<Case> cases = {
      {TorrentAddSource::link("MAGNET:?xt=urn:btih:" + hex), {},
       "unsupported URL MAGNET:?xt=urn:btih:" + hex + ". Supporting magnet:, http:, and https"},
      {TorrentAddSource::link("HTTP://127.0.0.1/t"), {}, "unsupported URL HTTP://127.0.0.1/t. Supporting magnet:, http:, and https"},
      {TorrentAddSource::link(std::string(40, 'x')), {}, "provided path is not a valid magnet URL: ..."},
      {TorrentAddSource::link("magnet:?xt=urn:btmh:1220" + std::string(64, 'a')), {}, "magnet link didn't contain a BTv1 infohash"},
      {TorrentAddSource::link(hex), {}, "no known way to resolve peers (no DHT, no trackers, no initial_peers)"},
      {TorrentAddSource::bytes("garbage"), {}, "error decoding torrent: ..."},
      {TorrentAddSource::link(closed), {}, "error downloading torrent metadata: ..."},
      {TorrentAddSource::link(missing), {}, "GET " + missing + " returned 404 Not Found"},
      {bytes, opts([&](auto& x) { x.output_folder = out.path(); x.sub_folder = "s"; }),
       "you can't provide both output_folder and sub_folder"},
      {bytes, opts([](auto& x) { x.only_files = std::vector<std::size_t>{1}; }), "file id 1 is out of range"},
      {bytes, opts([](auto& x) { x.only_files = std::vector<std::size_t>{0}; x.only_files_regex = "a"; }),
       "only_files and only_files_regex are mutually exclusive"},
      {bytes, opts([](auto& x) { x.only_files_regex = "("; }), "filename regex is incorrect: ..."},
      {bytes, opts([](auto& x) { x.only_files_regex = "^nothing$"; }), "none of the filenames match the given regex"},
  };
  for (const auto& c : cases) {
    const auto got = add_failure(rt, s, c.src, c.opts);
    // A trailing "..." asks for a prefix match, for texts whose end comes from a library or the
    // system. "error decoding torrent: ..." compares the first 24 characters, and the size check
    // then demands that some cause follows them.
    if (c.want.size() > 3 && c.want.substr(c.want.size() - 3) == "...") {
      const auto head = c.want.substr(0, c.want.size() - 3);
      EXPECT_EQ(got.substr(0, head.size()), head) << c.src.value.substr(0, 60);
      EXPECT_GT(got.size(), head.size());
    } else {
      EXPECT_EQ(got, c.want) << c.src.value.substr(0, 60);
    }
  }
  {
    // The table is shared with the session's tasks, so it is read under its lock. None of the
    // failed adds may have left an entry behind.
    std::shared_lock lk(s->torrents_mu);
    EXPECT_TRUE(s->torrents.empty());
  }

  // A listing registers nothing and names the folder the files would get.
  TorrentAddOptions list;
  list.list_only = true;
  auto l = rt.run(session_add_torrent(s, bytes, list));
  // Asserted, not just expected, because the next lines dereference the listing.
  ASSERT_EQ(l.kind, TorrentAddResponse::Kind::Listing);
  EXPECT_EQ(l.listing->output_folder, out.path());  // a single file goes straight in
  EXPECT_EQ(l.listing->torrent_file, t.torrent_bytes());
  rt.run(session_stop(s));
}

TEST(SessionLookup, ReferencesParse) {
  const std::string hex = "0123456789abcdefABCDEF0123456789abcdef01";
  // The result is either an id or a hash, and comparing the optionals also compares which of the
  // two it is. The rows cover one optional plus sign, the largest 64-bit value and the one after
  // it, and the 40-character length at which digits become a hash.
  struct Case {
    std::string text;
    std::optional<TorrentIdOrHash> want;  // none: an error
  } cases[] = {
      {"17", TorrentId{17}},
      {"+17", TorrentId{17}},
      {"0", TorrentId{0}},
      {"18446744073709551615", TorrentId{18446744073709551615ull}},
      {"18446744073709551616", std::nullopt},  // beyond the word
      {"-17", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1 7", std::nullopt},
      {"++1", std::nullopt},
      {hex, *Id20::from_hex(hex)},
      {std::string(40, '1'), *Id20::from_hex(std::string(40, '1'))},  // 40 digits are a hash
      {hex.substr(0, 39) + "g", std::nullopt},                         // not read as an id
  };
  for (const auto& c : cases) {
    // Stays empty when parsing throws, so one comparison serves both the valid and the failing
    // rows.
    std::optional<TorrentIdOrHash> got;
    try {
      got = torrent_id_or_hash_parse(c.text);
    } catch (const Error&) {
    }
    EXPECT_EQ(got, c.want) << '"' << c.text << '"';
  }
}

TEST(SessionDelete, RemovesFromTableAndStoreKeepingOrDeletingFiles) {
  hv::test::TrackedSeeder t(40 * 1024, 16384, {kDeadTracker});
  hv::test::TempDir out, store;
  hv::test::Runtime rt;
  auto o = hv::test::loopback_options();
  o.persistence = PersistenceOptions{store.path()};
  auto s = rt.run(session_new(out.path(), o));
  try {
    // Tried while the session is still empty; reaching the next line means that no error was
    // raised.
    rt.run(session_delete(s, t.info_hash(), false));
    ADD_FAILURE() << "deleted a torrent the session does not have";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "no such torrent in db");
  }

  TorrentAddOptions paused;
  paused.paused = true;
  auto a = rt.run(session_add_torrent(s, TorrentAddSource::bytes(t.torrent_bytes()), paused));
  // The output folder starts empty, so payload.bin can only come from the session's own
  // initialization, which must be over before the file is looked for.
  rt.run(initialized(a.torrent));
  ASSERT_TRUE(fs::exists(out.path() / "payload.bin"));
  EXPECT_EQ(s->store->list_all().size(), 1u);
  const auto listed = api_torrent_list(*s);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, a.torrent->id());
  EXPECT_EQ(listed[0].info_hash, id20_fmt_hex(t.info_hash()));
  EXPECT_EQ(listed[0].output_folder, out.path().string());
  EXPECT_FALSE(listed[0].stats);
  // The last argument decides about the files: false removes the torrent from the table and the
  // store but leaves the payload on disk.
  rt.run(session_delete(s, t.info_hash(), false));
  EXPECT_TRUE(fs::exists(out.path() / "payload.bin"));  // files kept
  EXPECT_TRUE(s->store->list_all().empty());
  EXPECT_FALSE(session_torrent_lookup(*s, t.info_hash()));
  // The test still holds the torrent, so the object outlives its removal and can be asked for its
  // state.
  EXPECT_EQ(a.torrent->state_name(), "<invalid: none>");

  // Added again over its own files, then removed with them.
  TorrentAddOptions again = paused;
  // The payload kept by the first delete is still in the folder, so this add has to be allowed to
  // write over it.
  again.allow_overwrite = true;
  auto b = rt.run(session_add_torrent(s, TorrentAddSource::bytes(t.torrent_bytes()), again));
  rt.run(initialized(b.torrent));
  rt.run(session_delete(s, t.info_hash(), true));
  EXPECT_FALSE(fs::exists(out.path() / "payload.bin"));
  rt.run(session_stop(s));
}

TEST(SessionIncoming, RefusedPeersAreClosedUnanswered) {
  hv::test::TrackedSeeder t(40 * 1024, 16384, {kDeadTracker});
  hv::test::TempDir out;
  { std::ofstream(out.path() / "block.p2p") << "test:127.0.0.9-127.0.0.9\n"; }
  hv::test::Runtime rt;
  auto o = hv::test::loopback_options();
  // Without a listener there would be no listen_addr to take the port from below.
  o.listen = hv::test::listen_on("127.0.0.1");
  o.blocklist_url = "file://" + (out.path() / "block.p2p").string();
  auto s = rt.run(session_new(out.path(), o));
  TorrentAddOptions paused;
  // Paused, so that even the correct info hash meets a torrent that takes no peers.
  paused.paused = true;
  auto a = rt.run(session_add_torrent(s, TorrentAddSource::bytes(t.torrent_bytes()), paused));
  rt.run(initialized(a.torrent));
  const auto port = s->listen_addr->port();
  // An id unlike the session's own, so these dials are not refused as connections to itself.
  const auto stranger = Id20::from_bytes(std::string(20, 's'));

  EXPECT_TRUE(closed_unanswered(port, "127.0.0.9", t.info_hash(), stranger));  // block-listed
  EXPECT_EQ(s->stats->blocked_incoming.load(), 1u);
  EXPECT_TRUE(closed_unanswered(port, "127.0.0.1", t.info_hash(), s->peer_id));  // ourselves
  EXPECT_TRUE(closed_unanswered(port, "127.0.0.1", Id20::from_bytes(std::string(20, 'u')), stranger));  // unknown
  EXPECT_TRUE(closed_unanswered(port, "127.0.0.1", t.info_hash(), stranger));  // paused, not live
  // Still one: the three later refusals happen for other reasons and must not count as blocked.
  EXPECT_EQ(s->stats->blocked_incoming.load(), 1u);
  rt.run(session_stop(s));
}

// Stopping ends every task of the session and fails a read that waits for
// a piece that will never come.
TEST(SessionStop, JoinsTasksAndFailsPendingReads) {
  // Never started, so no piece can arrive and the read below has to wait.
  hv::test::TrackedSeeder t(40 * 1024, 16384, {kDeadTracker});
  hv::test::TempDir out;
  hv::test::Runtime rt;
  auto o = hv::test::loopback_options();
  o.listen = hv::test::listen_on("127.0.0.1");
  auto s = rt.run(session_new(out.path(), o));
  TorrentAddOptions paused;
  paused.paused = true;
  auto a = rt.run(session_add_torrent(s, TorrentAddSource::bytes(t.torrent_bytes()), paused));
  rt.run(initialized(a.torrent));
  // Shows that tasks were running, which gives the zero after the stop its meaning.
  EXPECT_GT(s->tasks->running.load(), 0);

  auto stream = std::shared_ptr<FileStream>(FileStream::create(a.torrent, 0));
  std::promise<std::string> outcome;
  // The lambda captures nothing: a coroutine's captures live in the lambda object, while its
  // parameters are kept in the frame. The stream is held by value; the promise is a reference and
  // must outlive the read.
  auto read = [](std::shared_ptr<FileStream> st, std::promise<std::string>& out) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(1024);
    try {
      co_await st->read(buf);
      out.set_value("read returned");
    } catch (const std::exception& e) {
      out.set_value(std::string("failed: ") + e.what());
    }
  };
  auto pending = read(stream, outcome);
  asio::co_spawn(rt.io(), std::move(pending), asio::detached);
  auto fut = outcome.get_future();
  // A timeout is the wanted result: the read is still suspended after 300 ms, neither returned nor
  // failed.
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);  // waits for its piece

  rt.run(session_stop(s));
  EXPECT_EQ(s->tasks->running.load(), 0);
  // Asserted first because get() would block forever if the read had never finished.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fut.get().rfind("failed: ", 0), 0u);
}
