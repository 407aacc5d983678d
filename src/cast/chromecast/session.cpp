/*
 * Runs one session with a receiver: it connects, sends CONNECT and LAUNCH, then serves commands,
 * received messages and a periodic tick until one of them ends it. Commands come in through
 * CommandSender and the mutex-guarded CommandQueue, while the loop and the Session methods it
 * awaits run on one strand and take no lock. Replies are not awaited where a request is sent; they
 * return through the message queue, and on_message first adopts the launched application and then
 * its media session. What is learned goes into the shared CastStatus.
 */
#include "src/cast/chromecast/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "base/log/log.h"
#include "src/cast/castv2/channel.h"

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace hv::cast {

// A command pushed before this wakes nobody, but stays queued for the loop's first try_pop.
void CommandQueue::set_waker(std::function<void()> wake) {
  std::lock_guard lk(mu_);
  wake_ = std::move(wake);
}

// The waker is copied under the lock and called after its release, so a waker that touches the
// queue cannot deadlock on mu_.
bool CommandQueue::push(CastCommand c) {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    if (ended_) return false;
    items_.push_back(std::move(c));
    wake = wake_;
  }
  if (wake) wake();
  return true;
}

// Queued commands go out before Closed, so a Stop sent just before the last sender goes is still
// handled. An empty result means nothing to do yet.
std::optional<std::variant<CastCommand, CommandQueue::Closed>> CommandQueue::try_pop() {
  std::lock_guard lk(mu_);
  if (!items_.empty()) {
    CastCommand c = std::move(items_.front());
    items_.pop_front();
    return c;
  }
  if (senders_gone_) return Closed{};
  return std::nullopt;
}

// Commands still queued are dropped, and later pushes return false. Clearing the waker also
// releases the executor it captured.
void CommandQueue::end() {
  std::lock_guard lk(mu_);
  ended_ = true;
  items_.clear();
  wake_ = nullptr;
}

bool CommandQueue::ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

void CommandQueue::add_sender() {
  std::lock_guard lk(mu_);
  ++senders_;
}

void CommandQueue::drop_sender() {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    // Reaching zero is final, since add_sender does not reset senders_gone_: a new sender must be
    // made while another still exists.
    if (--senders_ > 0) return;
    senders_gone_ = true;
    wake = wake_;
  }
  if (wake) wake();
}

CommandSender::CommandSender(std::shared_ptr<CommandQueue> q) : q_(std::move(q)) { q_->add_sender(); }
// Declaring the copy constructor leaves the class without a move constructor, so moving a sender
// copies it and both objects keep a valid queue and a count of one.
CommandSender::CommandSender(const CommandSender& o) : q_(o.q_) { q_->add_sender(); }
CommandSender::~CommandSender() { q_->drop_sender(); }

std::string log_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not turn negative and pass for
  // control characters. A newline becomes \x0a.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string cast_load_payload(const Load& load, std::uint64_t request_id, const std::string& session_id) {
  Json media = {{"contentId", load.url}, {"contentType", load.content_type}, {"streamType", "BUFFERED"}};
  // Any format other than "fmp4" is sent as "mpeg2_ts"; without one the key is left out.
  if (load.hls) media["hlsVideoSegmentFormat"] = *load.hls == "fmp4" ? "fmp4" : "mpeg2_ts";
  if (load.title) media["metadata"] = {{"metadataType", 0}, {"title", *load.title}};
  Json p = {{"autoplay", true},       {"currentTime", load.position}, {"media", media},
            {"requestId", request_id}, {"sessionId", session_id},      {"type", "LOAD"}};
  return cast_payload_text(p);
}

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Used both to launch the application and to recognise it in a RECEIVER_STATUS.
constexpr std::string_view kMediaApp = "CC1AD845";
using Clock = std::chrono::steady_clock;

// Payloads are built outside the coroutines: GCC 12 cannot keep an
// initializer list alive across a suspension.
Json typed(std::string_view type) { return Json{{"type", type}}; }
Json request(std::string_view type, std::uint64_t id) { return Json{{"requestId", id}, {"type", type}}; }
template <class T>
Json member(const char* key, T value) {
  Json j = Json::object();
  j[key] = value;
  return j;
}
Json media_request(std::string_view type, std::uint64_t id, std::int64_t media_session) {
  return Json{{"mediaSessionId", media_session}, {"requestId", id}, {"type", type}};
}
Json set_volume(std::uint64_t id, Json volume) {
  return Json{{"requestId", id}, {"type", "SET_VOLUME"}, {"volume", std::move(volume)}};
}
// Ends the whole application and goes to the receiver; the media STOP has the same type but
// carries a mediaSessionId and goes to the application.
Json app_stop(std::uint64_t id, const std::string& session) {
  return Json{{"requestId", id}, {"sessionId", session}, {"type", "STOP"}};
}
Json launch(std::uint64_t id) { return Json{{"appId", kMediaApp}, {"requestId", id}, {"type", "LAUNCH"}}; }

std::string error_code_name(const Json& code) {
  if (!code.is_number_integer()) return "no detailedErrorCode";
  // A value above the int64 maximum would wrap in the conversion below.
  if (code.is_number_unsigned() && code.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return "no detailedErrorCode";
  switch (code.get<std::int64_t>()) {
    case 100: return "MEDIA_UNKNOWN";
    case 101: return "MEDIA_ABORTED";
    case 102: return "MEDIA_DECODE";
    case 103: return "MEDIA_NETWORK";
    case 104: return "MEDIA_SRC_NOT_SUPPORTED";
    case 110: return "SOURCE_BUFFER_FAILURE";
    case 201: return "HLS_NETWORK_MASTER_PLAYLIST";
    case 202: return "HLS_NETWORK_PLAYLIST";
    case 203: return "HLS_NETWORK_NO_KEY_RESPONSE";
    case 204: return "HLS_NETWORK_KEY_LOAD";
    case 205: return "HLS_NETWORK_SEGMENTS";
    case 206: return "HLS_SEGMENT_PARSING";
    default: return "see the Web Receiver ErrorCode enum";
  }
}

// Unsigned is tested first because is_number_integer is true for those values too.
// 9223372036854775807 is accepted, one more gives nullopt, and so do fractions and non-numbers.
std::optional<std::int64_t> int64_of(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// Logs, for example, "LOAD_FAILED: code=104 (MEDIA_SRC_NOT_SUPPORTED) reason=- payload=...", where
// "-" stands for a missing or unusable value. The whole line passes through log_safe because the
// payload is receiver text.
void describe_media_error(std::string_view label, const Json& payload) {
  std::string code = "-", reason = "-";
  Json code_v;
  if (payload.is_object()) {
    if (auto it = payload.find("detailedErrorCode"); it != payload.end()) {
      code_v = *it;
      if (auto c = int64_of(*it)) code = std::to_string(*c);
    }
    if (auto it = payload.find("reason"); it != payload.end() && it->is_string()) reason = it->get<std::string>();
  }
  if (code == "-") code_v = Json();
  hv::log::line("cast", log_safe(std::string(label) + ": code=" + code + " (" + error_code_name(code_v) +
                                 ") reason=" + reason + " payload=" + cast_payload_text(payload)));
}

// The session id names the application inside LOAD and STOP payloads; the transport id is the
// destination for messages sent to it.
struct App {
  std::string session_id;
  std::string transport_id;
};

// The session's timer, kept alive by the wakers posted to it.
struct Wake {
  explicit Wake(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
};

// Protocol state of one connection. The methods suspend while sending, so the run loop awaits one
// handler to its end before starting the next; overlapping handlers could see app_ change under
// them.
class Session {
 public:
  Session(std::shared_ptr<CastConnection> conn, std::shared_ptr<CastStatus> status)
      : conn_(std::move(conn)), status_(std::move(status)) {}

  // The loop reads this and `ended` after each handled step; handlers only set them and never
  // leave the loop themselves.
  std::optional<std::string> send_error;
  bool ended = false;

  asio::awaitable<std::optional<std::string>> send(std::string_view ns, std::string_view dest, const Json& p) {
    co_return co_await castv2_send(*conn_, ns, dest, p);
  }
  // Records the first failure of a handling step.
  asio::awaitable<void> send_checked(std::string_view ns, std::string_view dest, const Json& p) {
    // After one failure the remaining sends of the step are skipped, which keeps the first error
    // text for the log.
    if (send_error) co_return;
    send_error = co_await send(ns, dest, p);
  }

  // Takes a reference across a suspension, so the caller must keep the Load alive until the await
  // finishes; both callers hold it in their own frame.
  asio::awaitable<void> send_load(const Load& load) {
    if (!app_) co_return;
    const auto n = ++last_request_id_;
    load_pending_ = true;
    // Recorded before the send, so that on_message can match an error reply to this load and not
    // to another request.
    load_request_id_ = n;
    Json payload = Json::parse(cast_load_payload(load, n, app_->session_id));
    cast_status_mark_loading_clear_error(*status_);
    co_await send_checked(kNsMedia, app_->transport_id, payload);
  }

  // Does nothing until an application is connected and has reported a media session, because the
  // request needs both ids. Entries of `extra` are merged in last: SEEK adds currentTime this way.
  asio::awaitable<void> media_command(std::string_view type, Json extra = Json::object()) {
    if (!app_ || !media_session_id_) co_return;
    Json p = media_request(type, ++last_request_id_, *media_session_id_);
    for (auto& [k, v] : extra.items()) p[k] = v;
    co_await send_checked(kNsMedia, app_->transport_id, p);
  }

  asio::awaitable<void> on_command(CastCommand cmd) {
    if (auto* load = std::get_if<Load>(&cmd)) {
      if (!app_) {
        // Kept until on_message has connected to the application. Only one is held, so a second
        // Load before then replaces the first.
        pending_load_ = std::move(*load);
        cast_status_mark_loading(*status_);
      } else {
        co_await send_load(*load);
      }
    } else if (std::holds_alternative<Play>(cmd)) {
      co_await media_command("PLAY");
    } else if (std::holds_alternative<Pause>(cmd)) {
      co_await media_command("PAUSE");
    } else if (auto* seek = std::get_if<Seek>(&cmd)) {
      // Shown at once, ahead of the receiver's next status.
      cast_status_set_position(*status_, seek->position);
      co_await media_command("SEEK", member("currentTime", seek->position));
    } else if (auto* vol = std::get_if<SetVolume>(&cmd)) {
      // Clamped to 0 through 1: 1.5 is sent as 1. Volume belongs to the receiver, so this works
      // without an application.
      double level = vol->level < 0 ? 0.0 : vol->level > 1 ? 1.0 : vol->level;
      co_await send_checked(kNsReceiver, kReceiver, set_volume(++last_request_id_, member("level", level)));
    } else if (auto* mute = std::get_if<SetMuted>(&cmd)) {
      co_await send_checked(kNsReceiver, kReceiver, set_volume(++last_request_id_, member("muted", mute->muted)));
    } else if (std::holds_alternative<Stop>(cmd)) {
      // Every close goes out even when an earlier one failed.
      if (app_ && media_session_id_)
        co_await send(kNsMedia, app_->transport_id, media_request("STOP", ++last_request_id_, *media_session_id_));
      if (app_) {
        co_await send(kNsReceiver, kReceiver, app_stop(++last_request_id_, app_->session_id));
        co_await send(kNsConnection, app_->transport_id, typed("CLOSE"));
      }
      co_await send(kNsConnection, kReceiver, typed("CLOSE"));
      ended = true;
    }
  }

  asio::awaitable<void> on_message(const CastMessage& m) {
    // Any message counts as a sign of life for the silence check in on_tick, even one whose
    // payload cannot be parsed.
    last_received = Clock::now();
    Json payload = Json::parse(m.payload_utf8, nullptr, false);
    // Null in place of the discarded value: lookups then find nothing and type stays empty.
    if (payload.is_discarded()) payload = Json();
    std::string type;
    if (payload.is_object())
      if (auto it = payload.find("type"); it != payload.end() && it->is_string()) type = it->get<std::string>();
    if (hv::log::debug_enabled() && m.namespace_ != kNsHeartbeat)
      hv::log::line("cast", log_safe("<- " + m.namespace_ + " " + m.payload_utf8));

    if (m.namespace_ == kNsMedia) {
      if (type == "MEDIA_STATUS") {
        auto st = payload.find("status");
        // An empty list says nothing about the load, so load_pending_ stays as it is; the test
        // also guards the [0] below.
        if (st == payload.end() || !st->is_array() || st->empty()) co_return;
        const Json& entry = (*st)[0];
        auto text_of = [&](const char* key) {
          if (!entry.is_object()) return std::string();
          auto it = entry.find(key);
          return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        const std::string player_state = text_of("playerState");
        const std::string idle_reason = text_of("idleReason");
        // While a load is pending, IDLE may still describe the media being replaced. Only the
        // reason ERROR fails the load; any other IDLE is ignored, so it neither ends the wait nor
        // overwrites the loading status.
        if (load_pending_ && player_state == "IDLE") {
          if (idle_reason == "ERROR") {
            describe_media_error("IDLE/ERROR", payload);
            load_pending_ = false;
            cast_status_mark_load_failed(*status_);
          }
          co_return;
        }
        // This id is what lets media_command send. An entry without a usable one leaves the
        // earlier id in place.
        if (entry.is_object())
          if (auto it = entry.find("mediaSessionId"); it != entry.end())
            if (auto id = int64_of(*it)) media_session_id_ = *id;
        load_pending_ = false;
        cast_status_apply_media_status(*status_, entry, player_state, idle_reason);
      } else if (type == "ERROR" || type == "LOAD_FAILED" || type == "LOAD_CANCELLED" || type == "INVALID_REQUEST") {
        // Each such reply is logged, but only one that answers the pending LOAD changes the
        // status: with load request 9 pending, an error for request 7 is just logged.
        describe_media_error(type, payload);
        if (load_pending_) {
          auto it = payload.find("requestId");
          // Negative ids are ruled out before the cast, which would turn -1 into a huge unsigned
          // number.
          if (it != payload.end() && it->is_number_integer() && int64_of(*it) && *int64_of(*it) >= 0 &&
              static_cast<std::uint64_t>(*int64_of(*it)) == load_request_id_) {
            load_pending_ = false;
            cast_status_mark_load_failed(*status_);
          }
        }
      }
    } else if (m.namespace_ == kNsReceiver) {
      if (type == "LAUNCH_ERROR") {
        cast_status_mark_launch_failed(*status_);
        ended = true;
      } else if (type == "RECEIVER_STATUS") {
        const Json* st = nullptr;
        if (auto it = payload.find("status"); it != payload.end() && it->is_object()) st = &*it;
        if (st)
          if (auto v = st->find("volume"); v != st->end() && v->is_object()) cast_status_apply_receiver_volume(*status_, *v);
        // Points into payload, which lives in this coroutine's frame and so outlasts the sends
        // below.
        const Json* found = nullptr;
        if (st)
          if (auto a = st->find("applications"); a != st->end() && a->is_array())
            for (const auto& e : *a)
              if (e.is_object() && e.contains("appId") && e["appId"] == kMediaApp) {
                found = &e;
                break;
              }
        if (!app_) {
          // Both ids are required; until a status carries them app_ stays empty and a later
          // RECEIVER_STATUS tries again.
          if (found && found->contains("sessionId") && (*found)["sessionId"].is_string() &&
              found->contains("transportId") && (*found)["transportId"].is_string()) {
            App app{(*found)["sessionId"].get<std::string>(), (*found)["transportId"].get<std::string>()};
            // The application needs a CONNECT of its own before other messages. app_ is set only
            // once that has been sent, so nothing is addressed to it earlier.
            co_await send_checked(kNsConnection, app.transport_id, typed("CONNECT"));
            if (!send_error) {
              app_ = std::move(app);
              cast_status_mark_connected(*status_);
              if (pending_load_) {
                // Moved out and cleared before the send, so the load goes out once.
                Load load = std::move(*pending_load_);
                pending_load_.reset();
                co_await send_load(load);
              }
            }
          }
        } else if (!found) {
          // The application was there and is no longer listed. The media session id goes with it,
          // as it means nothing to another application.
          app_.reset();
          media_session_id_.reset();
          cast_status_mark_app_gone(*status_);
          ended = true;
        }
      }
    } else if (m.namespace_ == kNsHeartbeat) {
      // Answered to whoever sent it, which need not be the receiver itself.
      if (type == "PING") co_await send_checked(kNsHeartbeat, m.source_id, typed("PONG"));
    } else if (m.namespace_ == kNsConnection) {
      // Only a CLOSE from our own application ends the session; one from another source is
      // ignored.
      if (type == "CLOSE" && app_ && m.source_id == app_->transport_id) {
        app_.reset();
        media_session_id_.reset();
        cast_status_mark_stopped(*status_);
        ended = true;
      }
    }
  }

  asio::awaitable<void> on_tick() {
    const auto now = Clock::now();
    // PING goes out every 5 s, so this allows for about three unanswered rounds. It comes first so
    // that nothing more is sent on a silent connection.
    if (now - last_received > std::chrono::seconds(15)) {
      cast_status_mark_closed(*status_);
      ended = true;
      co_return;
    }
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    if (duration_cast<seconds>(now - last_ping).count() >= 5) {
      last_ping = now;
      co_await send_checked(kNsHeartbeat, kReceiver, typed("PING"));
      // The reply refreshes the volume and also reveals an application that has disappeared,
      // through the RECEIVER_STATUS branch of on_message.
      co_await send_checked(kNsReceiver, kReceiver, request("GET_STATUS", ++last_request_id_));
    }
    // Independent of the ping interval; with a tick every 500 ms this is roughly every second
    // tick. The time is noted even without an application.
    if (duration_cast<seconds>(now - last_media_poll).count() >= 1) {
      last_media_poll = now;
      if (app_)
        co_await send_checked(kNsMedia, app_->transport_id, request("GET_STATUS", ++last_request_id_));
    }
  }

  // Returns once LAUNCH is sent. Its outcome arrives later in on_message, as RECEIVER_STATUS or
  // LAUNCH_ERROR.
  asio::awaitable<std::optional<std::string>> handshake() {
    if (auto e = co_await send(kNsConnection, kReceiver, typed("CONNECT"))) co_return e;
    co_return co_await send(kNsReceiver, kReceiver, launch(++last_request_id_));
  }

  // Must be set by the run loop before the first on_tick: left at the clock's epoch, last_received
  // would look like a long silence.
  Clock::time_point last_received, last_ping, last_media_poll;

 private:
  std::shared_ptr<CastConnection> conn_;
  std::shared_ptr<CastStatus> status_;
  // Reset together with app_ in on_message; media requests need both.
  std::optional<std::int64_t> media_session_id_;
  bool load_pending_ = false;
  std::uint64_t load_request_id_ = 0;
  std::optional<App> app_;
  std::optional<Load> pending_load_;
  // Incremented before each use, so LAUNCH gets 1 and no id repeats within the session.
  std::uint64_t last_request_id_ = 0;
};

asio::awaitable<void> cast_session_run(hv::records::CastDeviceInfo device, std::shared_ptr<CastStatus> status,
                                       std::shared_ptr<CommandQueue> commands) {
  // Declared first, so that every exit, including a bad address or a failed connect, makes later
  // pushes return false.
  struct Ending {
    std::shared_ptr<CommandQueue> q;
    ~Ending() { q->end(); }
  } ending{commands};
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(device.ip, ec);
  if (ec) {
    cast_status_mark_unreachable(*status);
    co_return;
  }
  auto connected = co_await castv2_connect(ex, address, device.port);
  if (auto* e = std::get_if<std::string>(&connected)) {
    hv::log::line("cast", log_safe("connect to " + device.ip + ":" + std::to_string(device.port) + " failed: " + *e));
    cast_status_mark_unreachable(*status);
    co_return;
  }
  auto conn = std::get<std::shared_ptr<CastConnection>>(connected);
  auto wake = std::make_shared<Wake>(ex);
  auto queue = std::make_shared<MessageQueue>(ex);
  // A plain pointer is enough because Closing clears on_item before wake is released.
  queue->on_item = [w = wake.get()] { w->timer.cancel(); };
  // Push may run on another thread, so the cancel is posted to the strand instead of touching the
  // timer directly. The weak pointer turns a post that arrives after the session into a no-op.
  commands->set_waker([ex, weak = std::weak_ptr<Wake>(wake)] {
    asio::post(ex, [weak] {
      if (auto w = weak.lock()) w->timer.cancel();
    });
  });
  // Declared after wake and queue and therefore destroyed before them. The callback is cleared
  // first, so closing the queue cannot call back into the ending session.
  struct Closing {
    std::shared_ptr<CastConnection> c;
    std::shared_ptr<MessageQueue> q;
    ~Closing() {
      q->on_item = nullptr;
      q->close();
      c->close();
    }
  } closing{conn, queue};
  // Started before the handshake, so early messages collect in the queue until the loop below
  // takes them. Nothing joins it; its end shows up as an empty queue item.
  asio::co_spawn(ex, castv2_read_loop(conn, queue), asio::detached);

  Session s(conn, status);
  if (auto e = co_await s.handshake()) {
    hv::log::line("cast", "handshake failed: " + *e);
    cast_status_mark_unreachable(*status);
    co_return;
  }
  const auto start = Clock::now();
  // The 15 s silence limit, the first PING after 5 s and the first media poll after 1 s all count
  // from here.
  s.last_received = s.last_ping = s.last_media_poll = start;
  auto next_tick = start;
  std::minstd_rand rng(std::random_device{}());
  while (true) {
    bool handled = false;
    // A random starting source keeps a busy one from starving the others: with first = 2 the order
    // is tick, command, message. At most one is served per pass.
    const unsigned first = rng() % 3;
    for (unsigned i = 0; i < 3 && !handled; ++i) {
      switch ((first + i) % 3) {
        case 0:
          if (auto c = commands->try_pop()) {
            handled = true;
            // The last sender is gone: the session ends without sending STOP or CLOSE to the
            // application.
            if (std::holds_alternative<CommandQueue::Closed>(*c)) co_return;
            co_await s.on_command(std::get<CastCommand>(std::move(*c)));
          }
          break;
        case 1:
          if (auto m = queue->try_pop()) {
            handled = true;
            // An empty item marks the end of the incoming stream.
            if (!*m) {
              cast_status_mark_closed_unless_final(*status);
              co_return;
            }
            co_await s.on_message(**m);
          }
          break;
        case 2:
          if (Clock::now() >= next_tick) {
            handled = true;
            // Counted from now and not from the missed time, so a long send is not followed by a
            // burst of ticks.
            next_tick = Clock::now() + std::chrono::milliseconds(500);
            co_await s.on_tick();
          }
          break;
      }
    }
    if (!handled) {
      // Reached only when all three sources were empty. A waker's cancel ends the wait early and
      // the error it yields is ignored, since the next pass polls everything again. A push after
      // the poll is not lost either: its posted cancel can run only once this coroutine has
      // suspended.
      wake->timer.expires_at(next_tick);
      co_await wake->timer.async_wait(kTuple);
      continue;
    }
    // Tested before `ended`, so a failed send is logged and marked even if the same step also
    // ended the session.
    if (s.send_error) {
      hv::log::line("cast", "session error: " + *s.send_error);
      cast_status_mark_closed_unless_stopped(*status);
      co_return;
    }
    if (s.ended) co_return;
  }
}

}  // namespace

void cast_session_spawn(hv::records::CastDeviceInfo device, std::shared_ptr<CastStatus> status,
                        std::shared_ptr<CommandQueue> commands) {
  // The session, its read loop and the posted wakers all use this strand, so they never run at the
  // same time.
  auto strand = asio::make_strand(cast_executor());
  asio::co_spawn(strand, cast_session_run(std::move(device), std::move(status), std::move(commands)), asio::detached);
}

}  // namespace hv::cast
