/*
 * Starts a node from its state file and keeps that file current. persistent_dht_create picks the
 * path, reads the file on the blocking pool, moves the loaded parts into the config, starts the
 * node and spawns dump_task. That task runs dump_loop until the node's cancellation token fires.
 * An unusable folder or file throws, while a document that does not parse is only logged.
 */
#include "engine/dht/persistence.h"

#include "engine/async/blocking.h"
#include "engine/async/named.h"
#include "engine/async/spawn.h"
#include "engine/dht/log.h"
#include "engine/errors/error.h"
#include "base/fs/atomic_file.h"

namespace hv::dht {

namespace asio = boost::asio;
namespace eng = hv::engine;

namespace {

std::string quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }

// Snapshots under the tables' locks on the node's strand, writes on the
// blocking pool; a failed dump leaves the previous file whole.
asio::awaitable<void> dump_loop(Dht dht, std::filesystem::path path,
                                std::chrono::steady_clock::duration interval, Span span) {
  for (;;) {
    // Sleeping comes first, so the first write happens one interval after the start.
    log_trace(span, "persistence", "sleeping for " + eng::format_duration_short(interval));
    co_await eng::sleep_for(interval);
    std::string doc = dht.snapshot();
    // The job fills a result we own (a value-returning pool job is avoided).
    auto ec_out = std::make_shared<std::error_code>();
    // Named first: g++ 12 mishandles lambda temporaries inside co_await.
    auto job = [path, doc = std::move(doc), ec_out] { *ec_out = hv::fs::write_file_atomic(path, doc); };
    // The job owns its document and shares ec_out, so neither depends on this coroutine's locals
    // while the pool thread writes. A failed write is logged and the loop goes on to try again
    // after the next sleep.
    co_await eng::BlockingRunner::run_on_pool(std::move(job));
    std::error_code ec = *ec_out;
    if (ec)
      log_error(span, "persistence", "error dumping DHT: error writing " + quoted(path) + ": " + ec.message() +
                                   ", filename=" + quoted(path));
    else
      log_trace(span, "persistence", "dumped DHT, filename=" + quoted(path));
  }
}

// Dumps until the node's token fires.
asio::awaitable<void> dump_task(Dht dht, std::filesystem::path path, std::chrono::steady_clock::duration interval,
                                Span span) {
  // Taken before dht is moved into dump_loop.
  auto token = dht.cancellation_token();
  if (!co_await eng::with_cancel(token, dump_loop(std::move(dht), std::move(path), interval, span)))
    log_debug(span, "persistence", "task cancelled");
}

}  // namespace

asio::awaitable<Dht> persistent_dht_create(asio::any_io_executor ex, PersistentDhtOptions options,
                                           std::optional<std::uint16_t> port, bool ipv4_only,
                                           DhtConfig config) {
  std::filesystem::path path;
  if (options.state_file) {
    path = *options.state_file;
  } else if (auto d = default_state_file()) {
    path = *d;
  } else {
    throw eng::Error("cannot determine the cache folder for the DHT state file");
  }
  log_info("persistence", "will store DHT routing table periodically, filename=" + quoted(path));

  struct Loaded {
    std::error_code dir_error, read_error;
    bool found = false;
    std::string text;
  };
  // Shared between this coroutine and the pool job, which reports through it instead of returning
  // a value. Its fields are read only after the co_await.
  auto out = std::make_shared<Loaded>();
  auto job = [path, out] {
    Loaded& l = *out;
    std::filesystem::create_directories(path.parent_path(), l.dir_error);
    if (l.dir_error) return;
    // The bound equals kMaxStateFileBytes, 32 * 1048576 = 33554432.
    l.read_error = hv::fs::read_file(path, l.text, 32u << 20);
    // A file that is not there yet is no failure: the error is cleared, found stays false and the
    // node starts with the caller's config.
    if (l.read_error == std::errc::no_such_file_or_directory) {
      l.read_error.clear();
      return;
    }
    l.found = !l.read_error;
  };
  co_await eng::BlockingRunner::run_on_pool(std::move(job));
  Loaded& loaded = *out;
  if (loaded.dir_error)
    throw eng::Error("error creating dir " + quoted(path.parent_path()),
                     std::make_shared<eng::IoError>(loaded.dir_error));
  if (loaded.read_error)
    throw eng::Error("error reading " + quoted(path), std::make_shared<eng::IoError>(loaded.read_error));

  std::optional<std::uint16_t> stored_port;
  if (loaded.found) {
    try {
      // Throws before config is touched, so after a bad document the node starts with the config
      // as the caller gave it.
      DhtSerialize s = dht_state_read(loaded.text);
      log_info("persistence", "loaded DHT routing table from, filename=" + quoted(path));
      // The id has to be read before the table is moved away below. It replaces the caller's
      // peer_id, so the node keeps the id its stored table was built around.
      config.peer_id = s.table.id();
      stored_port = s.addr.port;
      config.routing_table = std::move(s.table);
      if (s.table_v6) config.routing_table_v6 = std::move(*s.table_v6);
      if (s.peer_store) config.peer_store = std::move(s.peer_store);
    } catch (const state_json::ReadError& e) {
      log_warn("persistence", std::string("DHT: cannot deserialize routing table: ") + e.what() +
                                  ", filename=" + quoted(path));
    }
  }
  SocketAddr listen;
  listen.v6 = !ipv4_only;
  // Only an absent port falls back to the stored one: an explicit 0 still asks the system to pick,
  // even if the file holds 6881.
  listen.port = port ? *port : stored_port.value_or(0);
  config.listen_addr = listen;

  Dht dht = Dht::start(ex, std::move(config));
  Span span = Span().child("dht_persistence");
  eng::spawn_named(ex, "dht_persistence", span,
                   dump_task(dht, path, options.dump_interval.value_or(std::chrono::seconds(60)), span));
  co_return dht;
}

}  // namespace hv::dht
