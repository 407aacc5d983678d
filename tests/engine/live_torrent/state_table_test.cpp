// What each control operation does to a managed torrent in each of its
// states: one table, one fresh torrent per cell.
#include "engine/managed_torrent/api.h"
#include "tests/engine/live_torrent/support.h"

namespace hv::engine::test {
namespace {

// The numeric value is used as an index: st_name picks its text by it, each Row's expect array is
// ordered by it, and the table loop casts 0 to 4 back to St. Reordering the states means
// reordering all of these together.
enum class St { Initializing, Paused, Live, Error, None };
const char* st_name(St s) {
  static const char* n[] = {"Initializing", "Paused", "Live", "Error", "None"};
  return n[static_cast<int>(s)];
}

// A two-file torrent: file 0 (two whole pieces) is on disk, file 1 is not.
class StateTable : public ::testing::Test {
 public:
  void SetUp() override {
    // The sizes give 54152 bytes in four pieces: file 0 fills pieces 0 and 1 exactly, and file 1
    // takes piece 2 and the 5000-byte piece 3. No piece spans both files, so removing f1 costs
    // only pieces 2 and 3.
    make_local_torrent(dir.path(), "t", {2 * 16384, 16384 + 5000}, 16384, true);
    fs::remove(dir.path() / "t" / "f1");
  }

  // Brings a new torrent to the wanted state through the public calls. Initializing is simply a
  // torrent that was added and never started; Error and None are reached from a paused torrent
  // whose check has finished. Torrents made within one test share the engine and the files on
  // disk.
  std::shared_ptr<ManagedTorrent> make(St s) {
    ManagedTorrentOptions o;
    o.allow_overwrite = true;
    auto t = engine.add(dir.path() / "t.torrent", dir.path() / "t", false, ++ids, o);
    if (s == St::Initializing) return t;
    // No peer source is passed, so even a live torrent downloads nothing and file 1 stays
    // incomplete for the torrents made later. Only Live starts unpaused.
    t->start(std::nullopt, s != St::Live);
    engine.run(t->wait_until_initialized());
    // The end of initialization is not taken as proof of being live, so the state is polled.
    // EXPECT is used because ASSERT macros need a function returning void.
    if (s == St::Live) EXPECT_TRUE(wait_for([&] { return t->state_name() == "live"; }, 10s));
    if (s == St::Error) t->stop_with_error(std::make_shared<Error>("disk on fire", std::make_shared<Error>("no space")));
    if (s == St::None) t->take_for_delete();
    return t;
  }

  // Declared before the engine, so it is destroyed after it: the engine is gone before the
  // directory object is.
  TempDir dir;
  Engine engine;
  // Incremented before use, so the first torrent of a test gets id 1 and each later one a new id.
  std::size_t ids = 0;
};

// Runs an operation; "ok" or the error's text.
std::string outcome(const std::function<void()>& f) {
  try {
    f();
    return "ok";
  } catch (const std::exception& e) {
    return e.what();
  }
}

struct Row {
  const char* op;
  // Gets the fixture as well as the torrent because the waiting row needs the engine to run its
  // coroutine; the other rows ignore it.
  std::function<std::string(StateTable&, ManagedTorrent&)> run;
  // Per state: the outcome, then the state it leaves ("" = not checked).
  std::array<std::pair<std::string, std::string>, 5> expect;
};

// Reconnecting for the complete file answers false only in Paused and Live, the same two states in
// which the chunk tracker can be reached; elsewhere the answer is true, as it is for the
// incomplete file in every state.
TEST_F(StateTable, EveryOperationInEveryState) {
  // The error given in make with its cause joined on one line, as the waiting row sees it thrown.
  const std::string stored = "disk on fire: no space";
  const std::vector<Row> rows = {
      {"start, start_paused false",
       [](StateTable&, ManagedTorrent& t) { return outcome([&] { t.start(std::nullopt, false); }); },
       {{{"ok", "live"},
         {"ok", "live"},
         {"torrent is already live", "live"},
         {"ok", "live"},
         {"bug: torrent is in empty state", "<invalid: none>"}}}},
      {"start, start_paused true",
       [](StateTable&, ManagedTorrent& t) { return outcome([&] { t.start(std::nullopt, true); }); },
       {{{"ok", "paused"},
         {"ok", "paused"},
         {"torrent is already live", "live"},
         {"ok", "paused"},
         {"bug: torrent is in empty state", "<invalid: none>"}}}},
      {"pause", [](StateTable&, ManagedTorrent& t) { return outcome([&] { t.pause(); }); },
       {{{"ok", "initializing"},
         {"torrent is already paused", "paused"},
         {"ok", "paused"},
         {"can't pause torrent in error state", "error"},
         {"bug: torrent is in empty state", "<invalid: none>"}}}},
      {"select files", [](StateTable&, ManagedTorrent& t) { return outcome([&] { t.update_only_files({0}); }); },
       {{{"can't update initializing torrent", "initializing"},
         {"ok", "paused"},
         {"ok", "live"},
         {"ok", "error"},
         {"ok", "<invalid: none>"}}}},
      {"wait until initialized",
       [](StateTable& f, ManagedTorrent& t) {
         return outcome([&] {
           // A torrent that was never started does not finish initializing, so the wait needs a
           // limit. An empty result means the 400 ms ran out and is turned into an exception, so
           // that outcome reports it like any other failure.
           auto r = f.engine.run(with_timeout(std::chrono::milliseconds(400), t.wait_until_initialized()));
           if (!r) throw std::runtime_error("keeps waiting");
         });
       },
       {{{"keeps waiting", "initializing"},
         {"ok", "paused"},
         {"ok", "live"},
         {stored, "error"},
         {"bug: torrent state is None", "<invalid: none>"}}}},
      {"chunk tracker access",
       [](StateTable&, ManagedTorrent& t) {
         // The piece count is thrown away; the row only checks whether access is granted.
         return outcome([&] { t.with_chunk_tracker([](const ChunkTracker& c) { return c.have_pieces().len(); }); });
       },
       {{{"no chunk tracker, torrent neither paused nor live", ""},
         {"ok", ""},
         {"ok", ""},
         {"no chunk tracker, torrent neither paused nor live", ""},
         {"no chunk tracker, torrent neither paused nor live", ""}}}},
      {"storage access", [](StateTable&, ManagedTorrent& t) { return outcome([&] { t.storage_and_file(1); }); },
       {{{"with_storage_and_file: invalid state: initializing", ""},
         {"ok", ""},
         {"ok", ""},
         {"with_storage_and_file: invalid state: error", ""},
         {"with_storage_and_file: invalid state: <invalid: none>", ""}}}},
      {"streams", [](StateTable&, ManagedTorrent& t) { return outcome([&] { t.streams(); }); },
       {{{"streams: invalid state initializing", ""},
         {"ok", ""},
         {"ok", ""},
         {"streams: invalid state error", ""},
         {"streams: invalid state <invalid: none>", ""}}}},
      {"reconnect for a complete file",
       [](StateTable&, ManagedTorrent& t) { return t.reconnect_peers_for_file(0) ? "true" : "false"; },
       {{{"true", ""}, {"false", ""}, {"false", ""}, {"true", ""}, {"true", ""}}}},
      {"reconnect for an incomplete file",
       [](StateTable&, ManagedTorrent& t) { return t.reconnect_peers_for_file(1) ? "true" : "false"; },
       {{{"true", ""}, {"true", ""}, {"true", ""}, {"true", ""}, {"true", ""}}}},
  };
  for (const auto& row : rows) {
    for (int s = 0; s < 5; ++s) {
      SCOPED_TRACE(std::string(row.op) + " in " + st_name(St(s)));
      // Made anew for each cell, since the operation may change the state: a pause in the Live
      // column leaves a paused torrent behind.
      auto t = make(St(s));
      const auto& [result, after] = row.expect[s];
      EXPECT_EQ(row.run(*this, *t), result);
      // Polled because a start on an initializing torrent returns "ok" before the check is over,
      // and "live" or "paused" follows later.
      if (!after.empty()) EXPECT_TRUE(wait_for([&] { return t->state_name() == after; }, 10s)) << t->state_name();
    }
  }
}

// The paused intent: set by every start, by a successful pause, and still
// set by a start that fails on a live torrent.
TEST_F(StateTable, PausedIntent) {
  auto t = make(St::Live);
  EXPECT_FALSE(t->is_paused());
  // The call throws and the torrent stays live, yet its start_paused value of true is kept, which
  // the next line sees.
  EXPECT_EQ(outcome([&] { t->start(std::nullopt, true); }), "torrent is already live");
  EXPECT_TRUE(t->is_paused());
  auto i = make(St::Initializing);
  i->pause();
  // The paused intent of an initializing torrent shows only in the enum value; the display text is
  // the same "initializing" with or without it.
  EXPECT_EQ(i->stats().state, TorrentStatsState::InitializingPaused);
  EXPECT_STREQ(torrent_stats_state_display(i->stats().state), "initializing");
}

// A start or a pause while the check runs takes effect when it ends: the
// check is neither stopped nor begun again, and the newest intent wins. The
// check is held at its queue (every check permit taken) so that the change
// lands while it runs.
TEST_F(StateTable, IntentChangedDuringTheCheck) {
  struct Case {
    const char* name;
    std::function<void(ManagedTorrent&)> during;
    const char* ends;
  };
  const std::vector<Case> cases = {
      {"started paused, then started", [](ManagedTorrent& t) { t.start(std::nullopt, false); }, "live"},
      {"started, then paused", [](ManagedTorrent& t) { t.pause(); }, "paused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& sem = engine.core()->concurrent_init_semaphore;
    // Must come before the start below, or the check could finish before the intent changes.
    auto held = sem->try_acquire(sem->available_permits());
    ASSERT_TRUE(held);
    auto t = make(St::Initializing);
    // The first intent is the opposite of the expected end: a case ending "live" starts paused,
    // one ending "paused" starts unpaused. Reaching the end state therefore proves that the later
    // call won.
    t->start(std::nullopt, std::string(c.ends) == "live");
    c.during(*t);
    // Lets the queued check run; without it the torrent would stay in initializing and the wait
    // would time out.
    held->release();
    EXPECT_TRUE(wait_for([&] { return t->state_name() == c.ends; }, 10s)) << t->state_name();
  }
}

// An error with causes is shown in its long form; selecting a file beyond
// the list changes nothing.
TEST_F(StateTable, ErrorStatsAndBadSelection) {
  auto t = make(St::Error);
  auto s = t->stats();
  EXPECT_EQ(s.state, TorrentStatsState::Error);
  EXPECT_EQ(s.error, "disk on fire\n\nCaused by:\n    no space");
  auto p = make(St::Paused);
  // Valid indexes are 0 and 1. The valid 0 in the list is not applied either: the whole selection
  // is refused and only_files stays unset.
  EXPECT_EQ(outcome([&] { p->update_only_files({0, 2}); }), "only_files contains invalid value 2");
  EXPECT_FALSE(p->only_files());
  const auto before = p->stats();
  EXPECT_EQ(before.total_bytes, 3u * 16384 + 5000);
  p->update_only_files({0});
  const auto after = p->stats();
  // The total now counts only the selected file, 32768 bytes, down from 54152. Both of its pieces
  // are on disk, so the torrent is finished at once, while file_progress keeps an entry for the
  // unselected file.
  EXPECT_EQ(after.total_bytes, 2u * 16384);
  EXPECT_TRUE(after.finished);
  EXPECT_EQ(after.file_progress, (std::vector<std::uint64_t>{2 * 16384, 0}));
}

// Failed lookups carry an HTTP status: 412 for a torrent in the wrong state, 404 for a null
// torrent, where the id string passed in serves only to build the message.
TEST_F(StateTable, LookupAnswers) {
  auto init = make(St::Initializing);
  try {
    api_torrent_haves(init, "1");
    ADD_FAILURE();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 412);
    EXPECT_STREQ(e.what(), "torrent is not live");
  }
  try {
    api_torrent_stats(nullptr, "99");
    ADD_FAILURE();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_STREQ(e.what(), "torrent not found 99");
  }
  auto p = make(St::Paused);
  auto [bits, n] = api_torrent_haves(p, "2");
  EXPECT_EQ(n, 4u);
  // Piece 0 is the highest bit of the first byte: pieces 0 and 1 present, 2 and 3 missing, gives
  // 11000000, or 0xc0. The four low bits are padding, which is why the piece count is returned
  // alongside.
  EXPECT_EQ(bits, (std::vector<std::uint8_t>{0xc0}));
  const auto e = torrent_list_entry(*p);
  EXPECT_EQ(e.name, "t");
  EXPECT_EQ(e.total_pieces, 4u);
  EXPECT_EQ(e.info_hash, id20_fmt_hex(p->info_hash()));
}

}  // namespace
}  // namespace hv::engine::test
