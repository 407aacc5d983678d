/*
 * Performs one HTTP request and sorts its end into an outcome, and encodes form pairs for query
 * strings. The data callback looks at the head when the first chunk arrives and may end the
 * transfer by returning false. The client then reports a failure, so flags set in the callback
 * tell a deliberate stop from a real one.
 */
#include "src/catalog/fetch.h"

namespace hv::catalog {

Fetched fetch(const hv::http::Client& client, const std::string& url, const FetchOptions& options) {
  Fetched out;
  bool head_seen = false;
  bool bad_status = false, too_large = false, head_only = false;
  hv::http::Request req;
  req.url = url;
  req.timeout = options.timeout;
  req.max_body_bytes = options.cap;
  req.on_data = [&](const hv::http::Response& head, std::string_view chunk) {
    // The head is the same for every chunk, so it is checked once, before any body byte is stored.
    if (!head_seen) {
      head_seen = true;
      out.status = head.status;
      out.headers = head.headers;
      if (options.head_only) {
        head_only = true;
        return false;
      }
      if (options.stop_on_bad_status && (head.status < 200 || head.status > 299)) {
        bad_status = true;
        return false;
      }
      // A length announced above the cap ends the transfer before its body.
      if (auto len = head.content_length(); len && *len > options.cap) {
        too_large = true;
        return false;
      }
    }
    out.body.append(chunk);
    return true;
  };
  hv::http::Result r = client.send(req);
  // A reply without a body may never reach the callback, so status and headers are taken again
  // here and the status test is repeated.
  if (r) {
    out.status = r.response().status;
    out.headers = r.response().headers;
    if (options.stop_on_bad_status && (out.status < 200 || out.status > 299)) out.outcome = Fetched::Outcome::bad_status;
    return out;
  }
  // A wanted stop after the head counts as ok, with status and headers filled and the body empty.
  if (head_only) return out;
  if (bad_status) {
    out.outcome = Fetched::Outcome::bad_status;
    return out;
  }
  out.message = r.error().message;
  // The cap can be broken by the announced length or by the bytes that really arrive; both end as
  // too_large. Otherwise a head already seen means the reading failed, not the sending.
  if (too_large || r.error().kind == hv::http::ErrorKind::BodyTooLarge)
    out.outcome = Fetched::Outcome::too_large;
  else
    out.outcome = head_seen ? Fetched::Outcome::read_failed : Fetched::Outcome::send_failed;
  // A partial body is never handed out with a failure.
  out.body.clear();
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static const char* hex = "0123456789ABCDEF";
  auto enc = [](std::string& out, const std::string& s) {
    // Unsigned, so that bytes from 0x80 up give a table index of 0 to 15 after the shift. For
    // example "&" is 0x26 and becomes "%26".
    for (unsigned char c : s) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_')
        out += static_cast<char>(c);
      else if (c == ' ')
        out += '+';
      else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    enc(out, k);
    out += '=';
    enc(out, v);
  }
  return out;
}

}  // namespace hv::catalog
