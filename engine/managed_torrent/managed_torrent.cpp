/*
 * Moves a torrent between checking its files, paused, live and failed, with an empty state as the
 * placeholder while a transition consumes the old one. A start launches the file check as a
 * coroutine, or goes live at once from paused; a finished check yields the paused state and goes
 * live from there if the paused flag is off. A fatal error of the live state comes back through a
 * oneshot channel and ends in the error state, from which a start checks the files again. State
 * and flags are guarded by mu_, and waiters are told of changes through state_change_notify_.
 */
#include "engine/managed_torrent/managed_torrent.h"

#include <cerrno>

#include "engine/async/spawn.h"
#include "engine/errors/log.h"
#include "base/utf8/utf8.h"

namespace hv::engine {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "engine::torrent_state";

// The kind of a file-system failure in the error's chain, for the words the
// user is shown.
std::optional<std::string> error_kind_of(const Error& e) {
  // Walks from the outermost error down its causes and answers for the first recognised errno. A
  // plain Error caused by an IoError with ENOSPC gives "disk_full"; an unrecognised code only
  // moves the search on to the next cause.
  for (const Error* x = &e; x; x = x->cause().get()) {
    const auto* io = dynamic_cast<const IoError*>(x);
    if (!io) continue;
    const auto& cat = io->code().category();
    // The errno constants below have meaning only in these two categories; the same number from
    // another category would be misread.
    if (cat != std::generic_category() && cat != std::system_category()) continue;
    switch (io->code().value()) {
      case ENOSPC:
      case EDQUOT:
        return "disk_full";
      case ENOENT:
      case ENOTDIR:
        return "folder_gone";
      case EROFS:
      case EACCES:
      case EPERM:
        return "read_only";
      default:
        break;
    }
  }
  return std::nullopt;
}

// A cut last code unit makes the name unreadable.
std::optional<std::string> utf16(std::string_view b, bool le) {
  if (b.size() % 2) return std::nullopt;
  return hv::utf8::from_utf16(b, le);
}

std::vector<log::Field> ids_of(const ManagedTorrentShared& s) {
  return {{"id", std::to_string(s.id)}, {"info_hash", id20_fmt_hex(s.info_hash)}};
}

}  // namespace

// A leading byte order mark picks the decoding, and without one the bytes must be valid UTF-8. FF
// FE 41 00 gives "A"; FF FE 41 has half a code unit and gives nothing. A mark with no text after
// it also gives nothing, so callers never get an empty name.
std::optional<std::string> decode_torrent_name(const std::string& bytes) {
  std::optional<std::string> out;
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    std::string rest = bytes.substr(3);
    if (hv::utf8::valid(rest)) out = std::move(rest);
  } else if (bytes.size() >= 2 && bytes.compare(0, 2, "\xFF\xFE") == 0) {
    out = utf16(bytes.substr(2), true);
  } else if (bytes.size() >= 2 && bytes.compare(0, 2, "\xFE\xFF") == 0) {
    out = utf16(bytes.substr(2), false);
  } else if (hv::utf8::valid(bytes)) {
    out = bytes;
  }
  if (out && out->empty()) out.reset();
  return out;
}

const char* torrent_stats_state_display(TorrentStatsState s) {
  switch (s) {
    case TorrentStatsState::Initializing:
    case TorrentStatsState::InitializingPaused:
      return "initializing";
    case TorrentStatsState::Live:
      return "live";
    case TorrentStatsState::Paused:
      return "paused";
    default:
      return "error";
  }
}

const char* managed_torrent_state_name(const ManagedTorrentState& s) {
  // The order must follow the alternatives of the state variant, since its index picks the name.
  // The switches on index() in this file rely on the same numbering: 0 initializing, 1 paused, 2
  // live, 3 error, 4 none.
  static const char* names[] = {"initializing", "paused", "live", "error", "<invalid: none>"};
  return names[s.index()];
}

// Each counter is loaded on its own, so while peers change state the numbers may come from
// slightly different moments and need not add up.
PeerCountsSnapshot PeerCountsSnapshot::of(const PeerCounts& c) {
  PeerCountsSnapshot s;
  s.queued = c.queued.load();
  s.connecting = c.connecting.load();
  s.live = c.live.load();
  s.live_tcp = c.live_tcp.load();
  s.live_utp = c.live_utp.load();
  s.live_socks = c.live_socks.load();
  s.seen = c.seen.load();
  s.dead = c.dead.load();
  s.not_needed = c.not_needed.load();
  s.steals = c.steals.load();
  return s;
}

std::shared_ptr<ManagedTorrent> ManagedTorrent::create(std::shared_ptr<ManagedTorrentShared> shared,
                                                       std::shared_ptr<const TorrentMetadata> metadata,
                                                       std::unique_ptr<TorrentStorage> storage, bool paused) {
  // A storage handed in is used as it is; otherwise the factory makes one, which needs resolved
  // metadata because it is dereferenced here.
  if (!storage) {
    if (!shared->storage_factory) throw Error("no storage factory");
    storage = shared->storage_factory->create_and_init(*shared, *metadata);
  }
  std::shared_ptr<ManagedTorrent> t(new ManagedTorrent());
  t->shared_ = shared;
  t->metadata_ = metadata;
  t->locked_.paused = paused;
  t->locked_.only_files = shared->only_files;
  // The torrent begins in the initializing state whatever `paused` says, and no check runs until
  // start() is called. The flag only decides what happens once the check is over.
  t->locked_.state = StateInitializing{
      std::make_shared<TorrentStateInitializing>(shared, metadata, shared->only_files, std::move(storage))};
  return t;
}

// ---- start ----

void ManagedTorrent::start(std::optional<PeerAddrStream> peers, bool start_paused) {
  auto session = shared_->session.lock();
  if (!session) throw Error("session is dead, cannot start torrent");
  std::unique_lock lk(mu_);
  auto& l = locked_;
  // A check that is already running reads this flag when it ends, so a start during the check is
  // enough to make the torrent go live afterwards.
  l.paused = start_paused;
  // Work spawned below gets a child of the session's token, and the strong session reference is
  // dropped before the state is touched.
  const CancellationToken token = session->cancel.child_token();
  session.reset();
  switch (l.state.index()) {
    case 2:
      throw Error("torrent is already live");
    case 4:
      throw Error("bug: torrent is in empty state");
    case 1:
      // With start_paused set, a paused torrent stays as it is and the given peer stream is
      // dropped.
      if (!start_paused) go_live_locked(l, std::move(peers), token);
      return;
    case 0: {
      auto init = std::get<StateInitializing>(l.state).init;
      launch_init_locked(l, init, std::move(peers), token);
      return;
    }
    case 3: {
      auto meta = metadata();
      if (!meta) throw Error("torrent is not resolved");
      if (!shared_->storage_factory) throw Error("no storage factory");
      // Recovery begins from nothing: new storage and a new init object, with the current file
      // selection and not the one the torrent was created with. If the factory throws, the state
      // is still the old error.
      auto storage = shared_->storage_factory->create_and_init(*shared_, *meta);
      auto init = std::make_shared<TorrentStateInitializing>(shared_, meta, l.only_files, std::move(storage), true);
      l.state = StateInitializing{init};
      state_change_notify_.notify_waiters();
      launch_init_locked(l, init, std::move(peers), token);
      return;
    }
  }
}

// Callers hold mu_. At most one check runs per init object: the exchange on check_running lets the
// first caller spawn it, and a later caller returns after clearing the pause request and, if it
// brought peers, replacing the stored stream.
void ManagedTorrent::launch_init_locked(Locked& l, const std::shared_ptr<TorrentStateInitializing>& init,
                                        std::optional<PeerAddrStream> peers, const CancellationToken& token) {
  init->pause_requested = false;
  if (peers) l.check_peers = std::move(peers);
  bool expected = false;
  if (!init->check_running.compare_exchange_strong(expected, true)) return;
  auto session = shared_->session.lock();
  if (!session) {
    // Without this reset a later start would take the check for running and never launch one.
    init->check_running = false;
    throw Error("session is dead, cannot start torrent");
  }
  spawn_named(session->executor, task_name("initialize_and_start"), token,
              initialize_and_start(shared_from_this(), init, token));
}

asio::awaitable<void> ManagedTorrent::initialize_and_start(std::shared_ptr<ManagedTorrent> t,
                                                           std::shared_ptr<TorrentStateInitializing> init,
                                                           CancellationToken token) {
  // The session is locked only long enough to copy what the check needs, so waiting for a permit
  // does not keep it alive. Every early exit from here on has to clear check_running first.
  std::shared_ptr<Semaphore> sem;
  std::shared_ptr<BitVFactory> factory;
  if (auto s = t->shared_->session.lock()) {
    sem = s->concurrent_init_semaphore;
    factory = s->bitv_factory;
  }
  if (!sem) {
    init->check_running = false;
    throw Error("session is dead");
  }
  // Declared outside the try so that the permit is held until the coroutine ends, through the
  // whole check and the change of state after it.
  SemaphorePermit permit;
  try {
    permit = co_await sem->acquire();
  } catch (const SemaphoreClosed&) {
    init->check_running = false;
    throw Error("bug: concurrent init semaphore was closed");
  }
  // The exception is stored and not handled on the spot, so that check_running is cleared in one
  // place for success and failure alike, before the outcome is judged.
  ErrorPtr failure;
  std::optional<InitialCheckResult> result;
  try {
    result.emplace(co_await initial_check(*init, factory));
  } catch (...) {
    failure = current_error();
  }
  init->check_running = false;
  // A check that fails after a pause request counts as interrupted, not broken: the state is left
  // alone and no error is recorded.
  if (failure && init->pause_requested) {
    log::debug(kTarget, "initial check paused");
    t->state_change_notify_.notify_waiters();
    co_return;
  }
  if (failure) {
    {
      std::unique_lock lk(t->mu_);
      // The torrent may have been removed or given another init object during the check. Comparing
      // the pointers keeps a stale check from overwriting a state that is no longer its own.
      auto* cur = std::get_if<StateInitializing>(&t->locked_.state);
      if (cur && cur->init == init) t->locked_.state = StateError{failure};
    }
    t->state_change_notify_.notify_waiters();
    failure->rethrow();
  }
  std::unique_lock lk(t->mu_);
  // A successful result passes the same identity test; if the state has moved on, the result is
  // dropped with the coroutine.
  auto* cur = std::get_if<StateInitializing>(&t->locked_.state);
  if (!cur || cur->init != init) {
    log::debug(kTarget, "no need to start torrent anymore, as it switched state from initializing");
    co_return;
  }
  std::shared_ptr<TorrentStorage> storage(std::move(result->storage));
  t->locked_.state.emplace<TorrentStatePaused>(result->shared, result->metadata, std::move(storage),
                                               std::move(result->tracker), std::make_shared<TorrentStreams>());
  t->state_change_notify_.notify_waiters();
  // The intent as it is now: a pause or a start during the check counts.
  auto peers = std::move(t->locked_.check_peers);
  // Moving from an optional leaves it engaged, so without the reset a later check would find a
  // moved-from stream here.
  t->locked_.check_peers.reset();
  if (!t->locked_.paused) t->go_live_locked(t->locked_, std::move(peers), token);
}

// The caller holds mu_ and the state must be paused, or std::get throws. The streams pointer is
// copied before the paused state is moved away, because the failure path still needs it to wake
// readers. StateNone stands in during the build and stays hidden from others by the lock.
void ManagedTorrent::go_live_locked(Locked& l, std::optional<PeerAddrStream> peers, const CancellationToken& token) {
  auto paused = std::move(std::get<TorrentStatePaused>(l.state));
  auto streams = paused.streams;
  l.state = StateNone{};
  auto [ftx, frx] = oneshot_channel<ErrorPtr>();
  std::shared_ptr<TorrentStateLive> live;
  try {
    live = TorrentStateLive::create(std::move(paused), std::move(ftx), token);
  } catch (...) {
    // The paused state is gone with the failed build; a start from Error
    // checks the files afresh.
    auto e = current_error();
    l.state = StateError{e};
    state_change_notify_.notify_waiters();
    if (streams) streams->wake_all();
    e->rethrow();
  }
  l.state = StateLive{live};
  state_change_notify_.notify_waiters();
  // The receiver gets only a weak pointer, so a coroutine that waits for an error which may never
  // come does not keep the torrent alive.
  if (auto s = shared_->session.lock())
    spawn_named(s->executor, task_name("fatal_errors_receiver"), token,
                fatal_errors_receiver(weak_from_this(), std::move(frx)));
  if (peers) live->spawn_external_peer_adder(std::move(*peers), token);
}

asio::awaitable<void> ManagedTorrent::fatal_errors_receiver(std::weak_ptr<ManagedTorrent> weak,
                                                            OneshotReceiver<ErrorPtr> rx) {
  auto e = co_await rx.wait();
  // An empty answer means that no error was delivered, so there is nothing to stop.
  if (!e) co_return;
  auto t = weak.lock();
  if (!t) {
    log::warn(kTarget, "tried to stop the torrent with error, but couldn't upgrade the arc");
    co_return;
  }
  // stop_with_error locks mu_ itself, so it must be called without that lock, as here.
  t->stop_with_error(*e);
}

// ---- pause, errors, removal ----

void ManagedTorrent::pause() {
  std::unique_lock lk(mu_);
  auto& l = locked_;
  switch (l.state.index()) {
    case 0:
      // The check goes on and ends paused: stopping it would throw away
      // what it hashed so far.
      l.paused = true;
      state_change_notify_.notify_waiters();
      return;
    case 1:
      throw Error("torrent is already paused");
    case 2: {
      // If live->pause() throws, the state is still live, since the variant is replaced only
      // afterwards. The local shared pointer keeps the live object alive while the variant drops
      // its own reference.
      auto live = std::get<StateLive>(l.state).live;
      TorrentStatePaused p = live->pause();
      l.state.emplace<TorrentStatePaused>(std::move(p));
      l.paused = true;
      state_change_notify_.notify_waiters();
      return;
    }
    case 3:
      throw Error("can't pause torrent in error state");
    default:
      throw Error("bug: torrent is in empty state");
  }
}

void ManagedTorrent::stop_with_error(ErrorPtr error) {
  std::shared_ptr<TorrentStreams> streams;
  {
    std::unique_lock lk(mu_);
    // The old state is moved out so that its tracker can still be read for the progress figures
    // while the variant waits for its new value.
    ManagedTorrentState old = std::move(locked_.state);
    locked_.state = StateNone{};
    const auto ids = ids_of(*shared_);
    std::optional<ErrorProgress> progress;
    // Saves how far the download had come, because the tracker goes away with the old state. With
    // 100 bytes selected and 30 still needed it records 70 of 100. Only the paused and live cases
    // call it; from the others the error carries no progress.
    auto keep = [&](const ChunkTracker& t) {
      const auto& c = t.counters();
      progress = ErrorProgress{c.selected_bytes - c.needed_bytes, c.selected_bytes, t.file_have_bytes()};
    };
    switch (old.index()) {
      case 2: {
        auto live = std::get<StateLive>(old).live;
        streams = live->streams();
        try {
          keep(live->pause().chunk_tracker);
        } catch (...) {
          log::warn(kTarget, "error pausing live torrent during fatal error handling: " + current_error()->chain(),
                    {ids[0], ids[1]});
        }
        break;
      }
      case 3:
        log::warn(kTarget,
                  "bug: torrent already was in error state when trying to stop it. Previous error was: " +
                      std::get<StateError>(old).error->chain(),
                  {ids[0], ids[1]});
        break;
      case 4:
        log::warn(kTarget, "bug: torrent encountered in None state during fatal error handling", {ids[0], ids[1]});
        break;
      case 1:
        streams = std::get<TorrentStatePaused>(old).streams;
        keep(std::get<TorrentStatePaused>(old).chunk_tracker);
        break;
      default:
        break;
    }
    // Waiters woken here need mu_ to look at the state, so they find the error set on the next
    // line and not the placeholder.
    state_change_notify_.notify_waiters();
    locked_.state = StateError{std::move(error), std::move(progress)};
  }
  // Readers waiting for pieces look again and find the error.
  if (streams) streams->wake_all();
}

// Empties the torrent and hands its storage to the caller. The result is null when pausing the
// live state fails, when a check is still running, or when the state was already an error or
// empty.
std::shared_ptr<TorrentStorage> ManagedTorrent::take_for_delete() {
  std::shared_ptr<TorrentStorage> storage;
  std::shared_ptr<TorrentStreams> streams;
  {
    std::unique_lock lk(mu_);
    ManagedTorrentState old = std::move(locked_.state);
    locked_.state = StateNone{};
    if (auto* live = std::get_if<StateLive>(&old)) {
      streams = live->live->streams();
      try {
        storage = live->live->pause().files;
      } catch (...) {
        log::warn(kTarget, "error pausing live torrent for removal: " + current_error()->chain());
      }
    } else if (auto* p = std::get_if<TorrentStatePaused>(&old)) {
      streams = p->streams;
      storage = p->files;
    } else if (auto* i = std::get_if<StateInitializing>(&old)) {
      // Makes a failure of the running check count as a pause. If the check succeeds instead, it
      // finds the state changed and drops its result.
      i->init->pause_requested = true;
      // The storage can be taken only when no check is running, because a running check still
      // works with this init object.
      if (!i->init->check_running && i->init->storage) storage = std::shared_ptr<TorrentStorage>(std::move(i->init->storage));
    }
    state_change_notify_.notify_waiters();
  }
  // Done after mu_ is released, since woken readers take that lock to look at the torrent again.
  if (streams) streams->wake_all();
  return storage;
}

// ---- waiting and accessors ----

asio::awaitable<void> ManagedTorrent::wait_until_initialized() {
  for (;;) {
    // Registered before the state is read, so a change between the reading and the wait is not
    // missed.
    auto reg = state_change_notify_.notified();
    {
      std::shared_lock lk(mu_);
      switch (locked_.state.index()) {
        case 1:
        case 2:
          co_return;
        case 3:
          throw Error(std::get<StateError>(locked_.state).error->chain());
        case 4:
          throw Error("bug: torrent state is None");
        default:
          break;
      }
    }
    // The shared lock ends with the block above: it must not be held across a suspension, as the
    // coroutine may resume on another thread. The timeout makes the loop read the state again at
    // least about every 100 ms, even without a notification.
    co_await with_timeout(std::chrono::milliseconds(100), reg.wait());
  }
}

void ManagedTorrent::update_only_files(const std::set<std::size_t>& files) {
  auto meta = metadata();
  if (!meta) throw Error("torrent is not resolved");
  // All indexes are checked before anything changes, so one bad value leaves the selection as it
  // was. With 3 files, 0 to 2 are valid.
  for (std::size_t f : files)
    if (f >= meta->files.size()) throw Error("only_files contains invalid value " + std::to_string(f));
  std::unique_lock lk(mu_);
  auto& l = locked_;
  switch (l.state.index()) {
    case 0:
      throw Error("can't update initializing torrent");
    case 1:
      std::get<TorrentStatePaused>(l.state).chunk_tracker.set_selected_files(meta->files, files);
      break;
    case 2:
      std::get<StateLive>(l.state).live->update_only_files(files);
      break;
    default:
      break;
  }
  // Reached only if the update above did not throw. In the error state nothing else is done, and
  // the next start hands this list to its new check. Coming from a set, it is sorted and free of
  // duplicates.
  l.only_files = std::vector<std::size_t>(files.begin(), files.end());
}

bool ManagedTorrent::is_paused() const {
  std::shared_lock lk(mu_);
  return locked_.paused;
}

std::optional<std::vector<std::size_t>> ManagedTorrent::only_files() const {
  std::shared_lock lk(mu_);
  return locked_.only_files;
}

std::string ManagedTorrent::state_name() const {
  std::shared_lock lk(mu_);
  return managed_torrent_state_name(locked_.state);
}

std::optional<std::string> ManagedTorrent::name() const {
  // The name in the metadata wins if it can be decoded; an empty or unreadable one falls back to
  // the name in the shared data, which may be absent too.
  if (auto meta = metadata(); meta && !meta->name.empty())
    if (auto n = decode_torrent_name(meta->name)) return n;
  return shared_->name;
}

bool ManagedTorrent::is_private() const {
  auto meta = metadata();
  if (!meta) throw Error("torrent is not resolved");
  return meta->is_private;
}

// The storage is returned as a shared pointer copied under the lock, so a caller can go on reading
// after the torrent changes state. The state is checked before the index, which decides the error
// when both are wrong.
std::pair<std::shared_ptr<TorrentStorage>, TorrentFile> ManagedTorrent::storage_and_file(std::size_t file) const {
  std::shared_ptr<TorrentStorage> storage;
  {
    std::shared_lock lk(mu_);
    if (auto* p = std::get_if<TorrentStatePaused>(&locked_.state))
      storage = p->files;
    else if (auto* l = std::get_if<StateLive>(&locked_.state))
      storage = l->live->storage();
    else
      throw Error(std::string("with_storage_and_file: invalid state: ") + managed_torrent_state_name(locked_.state));
  }
  auto meta = metadata();
  if (!meta || file >= meta->files.size()) throw Error("invalid file");
  return {std::move(storage), meta->files[file]};
}

std::shared_ptr<TorrentStreams> ManagedTorrent::streams() const {
  std::shared_lock lk(mu_);
  if (auto* p = std::get_if<TorrentStatePaused>(&locked_.state)) return p->streams;
  if (auto* l = std::get_if<StateLive>(&locked_.state)) return l->live->streams();
  throw Error(std::string("streams: invalid state ") + managed_torrent_state_name(locked_.state));
}

std::shared_ptr<TorrentStateLive> ManagedTorrent::live() const {
  std::shared_lock lk(mu_);
  if (auto* l = std::get_if<StateLive>(&locked_.state)) return l->live;
  return nullptr;
}

bool ManagedTorrent::reconnect_peers_for_file(std::size_t file) {
  // Returns false only when the file is known to be complete. If the tracker cannot be reached,
  // the file counts as incomplete and the answer is true, even though peers are requeued only in
  // the live state.
  if (auto meta = metadata(); meta && file < meta->files.size()) {
    bool complete = false;
    try {
      complete = with_chunk_tracker([&](const ChunkTracker& t) { return t.is_file_complete(meta->files[file]); });
    } catch (const Error&) {
    }
    if (complete) return false;
  }
  std::shared_lock lk(mu_);
  if (auto* l = std::get_if<StateLive>(&locked_.state)) l->live->requeue_not_needed_peers();
  return true;
}

TorrentStats ManagedTorrent::stats() const {
  TorrentStats s;
  auto meta = metadata();
  // The full length is the starting value. The paused and live branches replace it with the
  // selected bytes, as does an error with saved progress; while initializing it stands.
  s.total_bytes = meta ? meta->lengths.total_length() : 0;
  std::shared_lock lk(mu_);
  const auto& st = locked_.state;
  if (auto* i = std::get_if<StateInitializing>(&st)) {
    s.state = locked_.paused ? TorrentStatsState::InitializingPaused : TorrentStatsState::Initializing;
    s.progress_bytes = i->init->check_progress_bytes.load();
  } else if (auto* p = std::get_if<TorrentStatePaused>(&st)) {
    s.state = TorrentStatsState::Paused;
    const auto& c = p->chunk_tracker.counters();
    s.total_bytes = c.selected_bytes;
    s.progress_bytes = c.selected_bytes - c.needed_bytes;
    s.finished = c.needed_bytes == 0;
    s.file_progress = p->chunk_tracker.file_have_bytes();
  } else if (auto* l = std::get_if<StateLive>(&st)) {
    s.state = TorrentStatsState::Live;
    const auto& live = *l->live;
    LiveTorrentStats ls;
    const auto& c = live.counters();
    ls.counters.verified_bytes = c.verified_bytes.load();
    ls.counters.received_bytes = c.received_bytes.load();
    ls.counters.uploaded_bytes = c.uploaded_bytes.load();
    ls.counters.verified_pieces = c.verified_pieces.load();
    ls.counters.piece_time_total_ms = c.piece_time_total_ms.load();
    ls.counters.failed_pieces = c.failed_pieces.load();
    ls.counters.banned_peers = c.banned_peers.load();
    ls.counters.peers = PeerCountsSnapshot::of(l->live->peers().counters());
    // Guards the division while no piece is verified yet. 3000 ms over 4 pieces gives 0.75
    // seconds.
    if (ls.counters.verified_pieces)
      ls.average_piece_time = std::chrono::duration<double>(static_cast<double>(ls.counters.piece_time_total_ms) /
                                                            static_cast<double>(ls.counters.verified_pieces) / 1000.0);
    ls.download_speed = live.down_speed().mbps();
    ls.upload_speed = live.up_speed().mbps();
    // A remaining time of zero is left out, so it looks the same to the reader as an unknown one.
    if (auto tr = live.down_speed().time_remaining(); tr && tr->count() != 0) ls.time_remaining = *tr;
    ProgressCounters pc;
    std::vector<std::uint64_t> fhb;
    try {
      live.with_chunk_tracker([&](const ChunkTracker& t) {
        pc = t.counters();
        fhb = t.file_have_bytes();
        return 0;
      });
    } catch (const Error&) {
    }
    s.total_bytes = pc.selected_bytes;
    s.progress_bytes = pc.selected_bytes - pc.needed_bytes;
    s.finished = pc.needed_bytes == 0;
    s.uploaded_bytes = ls.counters.uploaded_bytes;
    s.file_progress = std::move(fhb);
    s.live = std::move(ls);
  } else if (auto* e = std::get_if<StateError>(&st)) {
    s.state = TorrentStatsState::Error;
    s.error = e->error->long_form();
    s.error_kind = error_kind_of(*e->error);
    // These are the figures stop_with_error saved. An error from a failed check or a failed start
    // has none and shows no progress.
    if (e->progress) {
      s.total_bytes = e->progress->selected_bytes;
      s.progress_bytes = e->progress->have_bytes;
      s.file_progress = e->progress->file_progress;
      s.finished = e->progress->have_bytes == e->progress->selected_bytes;
    }
  } else {
    // take_for_delete leaves the empty state behind, so stats asked for after a removal end up
    // here.
    s.state = TorrentStatsState::Error;
    s.error = "bug: torrent in broken \"None\" state";
  }
  return s;
}

}  // namespace hv::engine
