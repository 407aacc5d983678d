/*
 * Polls the PulseAudio server for its default sink and passes a JSON text to an emitter when the
 * answer differs from the last one. The watcher loop owns a DefaultOutputReader, whose Impl keeps
 * its connection between polls and rebuilds it after a failure. Readings go through
 * record_audio_output into the shared state, which a mutex guards so that other threads can ask
 * for it. The libpulse objects have no such lock and stay on the thread running the loop.
 */
#include "src/audio_outputs/audio_outputs.h"

#include <pthread.h>
#include <pulse/pulseaudio.h>

#include <mutex>
#include <system_error>
#include <thread>

#include "base/json/writer.h"
#include "base/log/log.h"

namespace hv::audio_outputs {
namespace {

std::mutex state_mutex;
std::optional<AudioOutput> state;

}  // namespace

std::optional<AudioOutput> current_audio_output() {
  std::lock_guard lock(state_mutex);
  return state;
}

bool record_audio_output(const std::optional<AudioOutput>& now, bool first) {
  std::lock_guard lock(state_mutex);
  // Comparing and storing happen under one lock. `first` forces a change because state starts as
  // none, and a first reading of no device would otherwise go unreported.
  bool changed = first || state != now;
  state = now;
  return changed;
}

std::string audio_output_json(const std::optional<AudioOutput>& out) {
  if (!out) return "null";
  std::string j = "{\"id\":";
  hv::json::append_string(j, out->id);
  j += ",\"name\":";
  hv::json::append_string(j, out->name);
  j += "}";
  return j;
}

// libpulse with its plain main loop, driven here with a deadline so that a
// server that stops answering cannot hold the watcher.
struct DefaultOutputReader::Impl {
  std::optional<std::string> server;
  pa_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;

  ~Impl() { drop(); }

  // The context works through the loop's API, so it has to go before the loop is freed. Nulling
  // both pointers makes a second call harmless and tells read_once to reconnect.
  void drop() {
    if (ctx) {
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
      ctx = nullptr;
    }
    if (loop) {
      pa_mainloop_free(loop);
      loop = nullptr;
    }
  }

  template <class Done>
  bool run_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // Handles what is already pending without blocking, so the wait below is reached when there
      // is nothing more to do at once.
      if (pa_mainloop_iterate(loop, 0, nullptr) < 0) return false;
      if (done()) break;
      // Waits at most 50,000 microseconds, so the deadline is looked at about every 50 ms even
      // when the server sends nothing.
      if (pa_mainloop_prepare(loop, 50'000) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
        return false;
    }
    return true;
  }

  // Returns an empty string on success and the error text otherwise. A failure can leave loop and
  // ctx half set up; the caller then calls drop().
  std::string connect() {
    drop();
    loop = pa_mainloop_new();
    if (!loop) return "no main loop";
    ctx = pa_context_new(pa_mainloop_get_api(loop), "Halvane");
    if (!ctx) return "no context";
    // Without autospawn, polling does not itself start a sound server.
    if (pa_context_connect(ctx, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return pa_strerror(pa_context_errno(ctx));
    bool settled = run_until([&] {
      // A failed or terminated context also ends the wait, so a refused connection is reported
      // without sitting out the deadline.
      pa_context_state_t s = pa_context_get_state(ctx);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!settled) return "the sound server did not answer";
    if (pa_context_get_state(ctx) != PA_CONTEXT_READY) return pa_strerror(pa_context_errno(ctx));
    return {};
  }

  bool wait(pa_operation* op) {
    if (!op) return false;
    bool ok = run_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    // The callbacks write to locals of read_once. Cancelling keeps a late answer from reaching
    // them after that function has returned.
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
  }

  struct Query {
    bool done = false;
    std::optional<std::string> text;
  };

  // A default that went between the two questions (the device was just
  // removed and the server chose another) is asked about again, so the
  // moment between is not reported as no device.
  Reading read() {
    Reading r;
    for (int tries = 0; tries < 3; ++tries) {
      bool named_missing = false;
      // After three misses in a row the last reading stands: ok, with no device.
      r = read_once(named_missing);
      if (!named_missing) break;
    }
    return r;
  }

  Reading read_once(bool& named_missing) {
    Reading r;
    if (!ctx || pa_context_get_state(ctx) != PA_CONTEXT_READY) {
      if (std::string err = connect(); !err.empty()) {
        drop();
        r.error = err;
        return r;
      }
    }
    Query sink;
    pa_operation* op = pa_context_get_server_info(
        ctx,
        [](pa_context*, const pa_server_info* info, void* q) {
          auto* query = static_cast<Query*>(q);
          if (info && info->default_sink_name && *info->default_sink_name) query->text = info->default_sink_name;
          query->done = true;
        },
        &sink);
    // An operation also leaves the running state when it is cancelled, for instance by a lost
    // connection, so the callback's own flag is checked too.
    if (!wait(op) || !sink.done) {
      // The error text is fetched before drop() releases the context it comes from.
      r.error = pa_strerror(pa_context_errno(ctx));
      drop();
      return r;
    }
    r.ok = true;
    if (!sink.text) return r;
    Query desc;
    bool found = false;
    struct Ctx {
      Query* q;
      bool* found;
    } c{&desc, &found};
    op = pa_context_get_sink_info_by_name(
        ctx, sink.text->c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* p) {
          auto* c = static_cast<Ctx*>(p);
          // libpulse calls this once for the sink and once more with eol set and no sink, so the
          // end marker is handled before info is read.
          if (eol) {
            c->q->done = true;
            return;
          }
          if (!info) return;
          *c->found = true;
          if (info->description && *info->description) c->q->text = info->description;
        },
        &c);
    if (!wait(op)) {
      r.ok = false;
      r.error = pa_strerror(pa_context_errno(ctx));
      drop();
      return r;
    }
    // A default that names no existing device counts as no device.
    if (!found) {
      named_missing = true;
      return r;
    }
    // A sink without a description goes by its id.
    r.device = AudioOutput{*sink.text, desc.text.value_or(*sink.text)};
    return r;
  }
};

DefaultOutputReader::DefaultOutputReader(std::optional<std::string> server) : impl_(new Impl) {
  impl_->server = std::move(server);
}
DefaultOutputReader::~DefaultOutputReader() { delete impl_; }
DefaultOutputReader::Reading DefaultOutputReader::read() { return impl_->read(); }

void audio_output_watcher(const WatcherOptions& options) {
  DefaultOutputReader reader(options.server);
  bool first = true;
  bool failure_logged = false;
  while (!(options.stop && options.stop())) {
    // After a first success a failed reading carries no device, so a lost server is recorded and
    // emitted as "null" once, and the device is emitted again when it returns.
    DefaultOutputReader::Reading r = reader.read();
    if (!r.ok && first) {
      // No sound server to ask at all: nothing to watch for this run, and
      // the state stays none.
      hv::log::line("audio-output", "no sound server, not watching the default output: " + r.error);
      return;
    }
    if (!r.ok && !failure_logged) {
      hv::log::line("audio-output", "the sound server stopped answering: " + r.error);
      failure_logged = true;
    }
    // Rearms the log line, giving one message per outage instead of one per poll.
    if (r.ok) failure_logged = false;
    if (record_audio_output(r.device, first) && options.emit) options.emit(audio_output_json(r.device));
    first = false;
    // The pause follows the poll, so a slow answer lengthens the cycle and polls do not overlap.
    std::this_thread::sleep_for(options.interval);
  }
}

void start_audio_output_watcher(std::function<void(const std::string& json)> emit) {
  try {
    std::thread([emit = std::move(emit)] {
      // Linux limits thread names to 15 characters; this one has 12.
      pthread_setname_np(pthread_self(), "audio-output");
      WatcherOptions o;
      o.emit = emit;
      audio_output_watcher(o);
    }).detach();
  } catch (const std::system_error& e) {
    hv::log::line("audio-output", std::string("could not start the watcher: ") + e.what());
  }
}

}  // namespace hv::audio_outputs
