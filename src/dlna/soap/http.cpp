/*
 * Carries the DLNA requests over one shared client, moving each blocking send off the coroutine. A
 * reply passes through charset decoding into an HttpOutcome, which separates no answer, a full
 * answer and a head whose body was lost. The description fetch builds on that path and turns the
 * last case into a failure.
 */
#include "src/dlna/soap/http.h"

#include "base/http/profiles.h"
#include "base/text/charset.h"
#include "base/text/text.h"
#include "base/utf8/utf8.h"
#include "src/diag/diag.h"
#include "src/dlna/runtime/runtime.h"

namespace hv::dlna {

// The client is allocated once and never deleted, so its destructor does not run at process exit
// while a blocking thread may still be sending.
const hv::http::Client& dlna_http_client() {
  static const hv::http::Client* c = [] {
    hv::http::ClientOptions o = hv::http::upnp_options();
    o.follow_redirects = false;
    o.max_body_bytes = kMaxDlnaBody;
    // Renderers live on the local network; a proxy could not reach them.
    o.proxy = "";
    o.env_proxies = {};
    return new hv::http::Client(o);
  }();
  return *c;
}

// For a header ending in charset="ISO-8859-1"; x=y, the text after the equals sign is cut at the
// semicolon, trimmed and unquoted, leaving iso-8859-1. The view v points into lower, so lower must
// outlive it.
std::string decode_charset(std::string_view bytes, std::string_view content_type) {
  std::string lower = hv::text::ascii_lower(content_type);
  std::string charset;
  if (auto at = lower.find("charset="); at != std::string::npos) {
    std::string_view v = std::string_view(lower).substr(at + 8);
    v = v.substr(0, v.find(';'));
    v = hv::text::trim(v);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    charset = std::string(v);
  }
  return hv::text::decode_encoding(bytes, hv::text::encoding_for_label(charset).value_or("UTF-8"));
}

// Overwrites the request's stop token and redirect setting, but keeps a body limit the caller has
// set.
boost::asio::awaitable<HttpOutcome> dlna_http(hv::http::Request request, std::stop_token stop) {
  // One heap copy travels to the blocking thread and back.
  auto req = std::make_shared<hv::http::Request>(std::move(request));
  req->stop = stop;
  req->follow_redirects = false;
  if (!req->max_body_bytes) req->max_body_bytes = kMaxDlnaBody;
  auto job = run_blocking<HttpOutcome>([req]() -> HttpOutcome {
    auto res = dlna_http_client().send(*req);
    HttpOutcome out;
    if (res) {
      const auto& resp = res.response();
      const std::string* ct = resp.header("Content-Type");
      out.answer = HttpAnswer{resp.status, decode_charset(resp.body, ct ? *ct : ""), false};
      return out;
    }
    // A head that came with a body that broke off is still an answer.
    if (res.error().status != 0 && res.error().kind != hv::http::ErrorKind::Cancelled) {
      out.answer = HttpAnswer{res.error().status, "", true};
      out.error = res.error().message;
      return out;
    }
    out.error = res.error().message;
    return out;
  });
  co_return co_await std::move(job);
}

// The error pointer is written after the await, so its target must live until the coroutine
// finishes. It is left untouched on success.
boost::asio::awaitable<std::optional<DeviceDescription>> dlna_fetch_description(std::string location,
                                                                                std::string* error,
                                                                                std::stop_token stop) {
  hv::http::Request get;
  get.url = location;
  get.timeout = std::chrono::seconds(5);
  HttpOutcome got;
  // A refused URL leaves the answer empty and so takes the same failure path as a request that
  // failed.
  if (!location.starts_with("http://")) {
    got.error = "not an http URL";
  } else {
    got = co_await dlna_http(std::move(get), stop);
  }
  // A description whose body broke off is no description.
  if (!got.answer || got.answer->body_failed) {
    if (error) *error = got.error;
    co_return std::nullopt;
  }
  DeviceDescription d = parse_device_description(location, got.answer->body);
  hv::diag::diag_register_secret("device", d.friendly_name);
  co_return d;
}

}  // namespace hv::dlna
