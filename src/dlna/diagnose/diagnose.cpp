/*
 * Checks a receiver step by step and returns one record per finding, in the order the checks ran.
 * A coroutine parses the address, finds the local interface facing it, tries the Cast port and
 * handshake, then reads the DLNA description and queries the services it names. An address that
 * cannot be parsed, a missing DLNA location or an unreadable description ends the run early with
 * what has been gathered; other failures are recorded and the next check follows. The handshake is
 * passed in as a function, so this code does not depend on one fixed probe.
 */
#include "src/dlna/diagnose/diagnose.h"

#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "src/cast/castv2/handshake_probe.h"
#include "src/cast/lan/lan.h"
#include "src/cast/media_types/media_types.h"
#include "src/collections/lists.h"
#include "src/dlna/discovery/discovery.h"
#include "src/dlna/runtime/runtime.h"
#include "src/dlna/soap/http.h"
#include "src/dlna/soap/soap.h"
#include "src/dlna/xml_names.h"

namespace hv::dlna {

namespace ip = boost::asio::ip;
using namespace boost::asio::experimental::awaitable_operators;
constexpr std::string_view kDot = " \u00B7 ";

HandshakeProbe castv2_handshake() {
  return [](ip::address address, std::uint16_t port) { return hv::cast::cast_handshake_probe(address, port); };
}

DiagCheck diag_check(std::string id, std::string state, std::string detail) {
  return {std::move(id), std::move(state), std::move(detail)};
}

// The first two columns are padded to 18 and 8 characters so that the details line up: "subnet" is
// followed by 12 spaces of padding, then the separating space.
std::string diag_line(const DiagCheck& c) { return fmt::format("{:<18} {:<8} {}", c.id, c.state, c.detail); }

namespace {

// Races a TCP connect against a 5 second timer and reports which came first, with the connect time
// in milliseconds on success.
boost::asio::awaitable<DiagCheck> tcp_probe(ip::address addr, std::uint16_t port) {
  auto ex = co_await boost::asio::this_coro::executor;
  ip::tcp::socket sock(ex);
  boost::asio::steady_timer timer(ex, std::chrono::seconds(5));
  const std::string where = addr.to_string() + ":" + std::to_string(port);
  const auto start = std::chrono::steady_clock::now();
  // The connect error arrives as a value, not as an exception. The operator waits for the first
  // branch that succeeds, so a thrown refusal would leave it waiting for the timer and show up as
  // a timeout.
  auto r = co_await (sock.async_connect(ip::tcp::endpoint(addr, port),
                                        boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                     timer.async_wait(boost::asio::use_awaitable));
  // Index 1 means that the timer won; the pending connect has been cancelled by then.
  if (r.index() == 1) co_return diag_check("cast_port", "timeout", where);
  auto [ec] = std::get<0>(r);
  if (ec) co_return diag_check("cast_port", "fail", where + std::string(kDot) + ec.message());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  boost::system::error_code ignored;
  sock.close(ignored);
  co_return diag_check("cast_port", "ok", where + std::string(kDot) + std::to_string(ms) + " ms");
}

}  // namespace

boost::asio::awaitable<std::vector<DiagCheck>> cast_dlna_diagnose(std::string ip_text,
                                                                 std::optional<std::uint16_t> cast_port,
                                                                 std::optional<std::string> dlna_location,
                                                                 HandshakeProbe probe) {
  std::vector<DiagCheck> out;
  boost::system::error_code ec;
  // Only address literals are parsed here; a host name is not looked up and ends up as a failed
  // "address" check.
  auto addr = ip::make_address(ip_text, ec);
  if (ec) {
    out.push_back(diag_check("address", "fail", ip_text));
    co_return out;
  }
  auto toward = run_blocking<std::optional<hv::cast::Ipv4>>([addr] { return hv::cast::lan_address_toward(addr); });
  auto local = co_await std::move(toward);
  out.push_back(local ? diag_check("subnet", "ok", local->to_string()) : diag_check("subnet", "fail", ""));

  if (!cast_port) {
    out.push_back(diag_check("cast_absent", "info", ""));
  } else {
    // The outcome of this check does not decide whether the handshake is tried: both lines are
    // reported whenever a port was given.
    DiagCheck port = co_await tcp_probe(addr, *cast_port);
    out.push_back(std::move(port));
    // Each co_await in a statement of its own: g++ 12 mishandles the
    // temporaries of a co_await inside a larger expression.
    hv::Result<std::string> hs = hv::Failure{"no probe"};
    // An empty function cannot be called, so without a probe the initial failure stays and is
    // reported as "no probe".
    if (probe) {
      auto handshake = probe(addr, *cast_port);
      hs = co_await std::move(handshake);
    }
    out.push_back(hs ? diag_check("cast_handshake", "ok", *hs) : diag_check("cast_handshake", "fail", hs.error()));
  }

  if (!dlna_location) {
    out.push_back(diag_check("dlna_absent", "info", ""));
    co_return out;
  }
  auto desc = co_await dlna_fetch_description(*dlna_location);
  // The search also runs when a description was read but names no AVTransport control URL. It
  // needs an IPv4 address because the search hints are of that type.
  if ((!desc || !desc->avtransport_control) && addr.is_v4()) {
    // The interface guesses the description from the control URL, which
    // many renderers do not follow: the device itself says where it is.
    std::vector<Ipv4> target{addr.to_v4()};
    auto search = dlna_search_locations(std::chrono::milliseconds(2000), std::move(target));
    std::vector<std::string> heard = co_await std::move(search);
    std::string host = "http://";
    host += addr.to_string();
    host += ":";
    for (std::size_t i = 0; i < heard.size(); ++i) {
      if (!heard[i].starts_with(host) || heard[i] == *dlna_location) continue;
      auto fetch = dlna_fetch_description(heard[i]);
      auto other = co_await std::move(fetch);
      // Only a description with AVTransport replaces the first one. If none turns up, whatever was
      // read at the start, even if incomplete, is what the checks below use.
      if (other && other->avtransport_control) {
        desc = std::move(other);
        break;
      }
    }
  }
  if (!desc) {
    out.push_back(diag_check("dlna_description", "fail", *dlna_location));
    co_return out;
  }
  out.push_back(diag_check("dlna_renderer", "ok",
                           desc->friendly_name + std::string(kDot) + desc->manufacturer + " " + desc->model_name));
  // A renderer without AVTransport is recorded as failed, yet the remaining services are still
  // queried.
  out.push_back(desc->avtransport_control ? diag_check("avtransport", "ok", *desc->avtransport_control)
                                          : diag_check("avtransport", "fail", ""));
  if (desc->connection_manager_control) {
    auto sink = co_await dlna_get_protocol_info(*desc->connection_manager_control);
    if (!sink) {
      out.push_back(diag_check("formats", "warn", ""));
    } else {
      auto map = hv::cast::parse_protocol_info_sink(*sink);
      std::set<std::string> mimes;
      // The set drops the profile counts and leaves the bare MIME types for the video filter.
      for (auto& [mime, n] : map) mimes.insert(mime);
      std::string videos;
      for (std::string_view mime : hv::collections::collect_video_mimes(mimes))
        videos += (videos.empty() ? "" : ", ") + std::string(mime);
      // The number covers the MIME types of every kind, the list only the video ones: three types
      // with one video among them read "3 · video/mp4". No video type at all is a warning.
      out.push_back(diag_check("formats", videos.empty() ? "warn" : "ok",
                               std::to_string(map.size()) + std::string(kDot) + videos));
    }
  }
  if (desc->avtransport_scpd) {
    hv::http::Request get;
    get.url = *desc->avtransport_scpd;
    get.timeout = std::chrono::seconds(5);
    auto got = co_await dlna_http(std::move(get));
    // When the service description cannot be fetched in full, no "seeking" line is added.
    if (got.answer && !got.answer->body_failed) {
      const std::string& body = got.answer->body;
      std::string names;
      bool seek = false;
      // The body is cut at each action tag, and a piece runs up to the next one, so that a name is
      // looked up within a single action.
      std::size_t at = body.find("<action>");
      while (at != std::string::npos) {
        // Skips the 8 characters of the tag itself; otherwise the next search would find the same
        // tag again and the loop would not end.
        std::size_t from = at + 8;
        std::size_t next = body.find("<action>", from);
        std::string_view piece = std::string_view(body).substr(from, next == std::string::npos ? std::string::npos : next - from);
        if (auto n = xml_element_text(piece, "name")) {
          names += (names.empty() ? "" : ", ") + std::string(*n);
          // Once set, the flag stays set for the remaining actions, while the list goes on
          // collecting their names.
          seek = seek || *n == "Seek";
        }
        at = next;
      }
      out.push_back(diag_check("seeking", seek ? "ok" : "warn", names));
    }
  }
  if (desc->rendering_control) {
    auto vol = co_await dlna_soap_call(*desc->rendering_control, std::string(kRenderingControl), "GetVolume",
                                       "<Channel>Master</Channel>");
    if (!vol) {
      out.push_back(diag_check("volume", "warn", vol.error));
    } else {
      auto cv = xml_element_text(*vol.body, "CurrentVolume");
      std::string v = cv ? std::string(*cv) : "?";
      // A volume of 0 is a warning although the call worked, since playback would be silent.
      out.push_back(diag_check("volume", v == "0" ? "warn" : "ok", v));
    }
  }
  co_return out;
}

}  // namespace hv::dlna
