/*
 * Loads address lists into interval sets and answers whether an address falls in one of their
 * ranges. ip_ranges_load streams a file or an HTTP body in pieces into IpRangesReader::feed, which
 * settles the format, inflates gzip and cuts the text into lines; each line that parses adds one
 * range. finish comes after the last feed, because it checks that the stream was complete, takes
 * the last unterminated line and builds the IpRanges. Addresses are compared as plain integers,
 * with IPv4 and IPv6 in separate sets.
 */
#include "engine/ip_ranges/ip_ranges.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <fstream>

#include "base/text/text.h"
#include "engine/errors/error.h"
#include "engine/errors/log.h"

namespace hv::engine {

namespace {

constexpr std::string_view kTarget = "engine::ip_ranges";

bool strict_v4(std::string_view s) {
  // Four decimal parts 0-255, no leading zeros.
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t len = i - start;
    // Capping a part at three digits also keeps std::stoi from overflowing. "01" is refused but
    // "0" passes.
    if (len == 0 || len > 3 || (len > 1 && s[start] == '0')) return false;
    if (std::stoi(std::string(s.substr(start, len))) > 255) return false;
    ++parts;
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

std::optional<boost::asio::ip::address> parse_addr(std::string_view s) {
  // These characters rule out padded, bracketed, CIDR and scoped forms, so "fe80::1%eth0" gives
  // nullopt.
  if (s.empty() || s.find_first_of(" \t[]/%") != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  if (s.find(':') == std::string_view::npos) {
    if (!strict_v4(s)) return std::nullopt;
    auto a = boost::asio::ip::make_address_v4(std::string(s), ec);
    if (ec) return std::nullopt;
    return boost::asio::ip::address(a);
  }
  auto a = boost::asio::ip::make_address_v6(std::string(s), ec);
  if (ec) return std::nullopt;
  return boost::asio::ip::address(a);
}

unsigned __int128 v6_num(const boost::asio::ip::address_v6& a) {
  unsigned __int128 n = 0;
  // to_bytes is in network order, so the first byte ends up most significant and numeric order
  // matches address order: ::1:0 becomes 65536.
  for (auto b : a.to_bytes()) n = n << 8 | b;
  return n;
}

// Serves only the HTTP error message; a code outside the table, such as 429, gets the placeholder
// text.
const char* reason_phrase(long code) {
  switch (code) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "<unknown status code>";
  }
}

}  // namespace

std::optional<IpRange> ip_ranges_parse_p2p_line(std::string_view raw) {
  std::string_view l = hv::text::trim(raw);
  if (l.empty() || l.front() == '#') return std::nullopt;
  std::size_t colons = std::count(l.begin(), l.end(), ':');
  if (colons == 0) return std::nullopt;
  std::size_t split = colons > 2 ? l.find(':') : l.rfind(':');
  std::string_view rest = l.substr(split + 1);
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto a = parse_addr(rest.substr(0, dash)), b = parse_addr(rest.substr(dash + 1));
  // Both ends must belong to the same family. Their order is not checked here: a range with first
  // above last is kept and counted, but matches no address.
  if (!a || !b || a->is_v4() != b->is_v4()) return std::nullopt;
  if (a->is_v4()) return IpRangeV4{a->to_v4().to_uint(), b->to_v4().to_uint()};
  return IpRangeV6{v6_num(a->to_v6()), v6_num(b->to_v6())};
}

template <class T>
IntervalSet<T>::IntervalSet(std::vector<std::pair<T, T>> ranges) {
  std::stable_sort(ranges.begin(), ranges.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  nodes_.reserve(ranges.size());
  for (auto& [f, l] : ranges) nodes_.push_back({f, l, l});
  // fill_max reads nodes_[mid] before anything else, so it must not be called on an empty range.
  if (!nodes_.empty()) fill_max(0, nodes_.size());
}

// Works on the half-open range [lo, hi), whose middle element is the subtree's root, and stores
// there the largest end in the whole subtree. contains must compute mid the same way, or it would
// read maxima belonging to other subtrees.
template <class T>
T IntervalSet<T>::fill_max(std::size_t lo, std::size_t hi) {
  std::size_t mid = lo + (hi - lo) / 2;
  T m = nodes_[mid].last;
  if (lo < mid) m = std::max(m, fill_max(lo, mid));
  if (mid + 1 < hi) m = std::max(m, fill_max(mid + 1, hi));
  nodes_[mid].max_last = m;
  return m;
}

template <class T>
bool IntervalSet<T>::contains(T x) const {
  // Explicit stack of [lo, hi) subtrees; depth is logarithmic.
  std::pair<std::size_t, std::size_t> stack[130];
  int top = 0;
  if (!nodes_.empty()) stack[top++] = {0, nodes_.size()};
  while (top) {
    auto [lo, hi] = stack[--top];
    std::size_t mid = lo + (hi - lo) / 2;
    const Node& n = nodes_[mid];
    // Prunes the whole subtree when every range in it ends before x. With 1-9, 2-3 and 5-6 the
    // root is 2-3 with max_last 9, so looking up 8 goes on; 5-6 is dropped here and 1-9 matches.
    if (n.max_last < x) continue;
    if (n.first <= x && x <= n.last) return true;
    if (lo < mid) stack[top++] = {lo, mid};
    // Starts are sorted, so when this node starts after x, everything to its right does too.
    if (n.first <= x && mid + 1 < hi) stack[top++] = {mid + 1, hi};
  }
  return false;
}

// The member templates are defined in this source file, so the types other files use must be
// instantiated here to link.
template class IntervalSet<std::uint32_t>;
template class IntervalSet<unsigned __int128>;

namespace {
template <class R, class T>
std::vector<std::pair<T, T>> pairs(const std::vector<R>& v) {
  std::vector<std::pair<T, T>> out;
  out.reserve(v.size());
  for (const auto& r : v) out.emplace_back(r.first, r.last);
  return out;
}
}  // namespace

IpRanges::IpRanges(const std::vector<IpRangeV4>& v4, const std::vector<IpRangeV6>& v6)
    : v4_(pairs<IpRangeV4, std::uint32_t>(v4)), v6_(pairs<IpRangeV6, unsigned __int128>(v6)) {}

bool IpRanges::contains(const boost::asio::ip::address& a) const {
  if (a.is_v4()) return v4_.contains(a.to_v4().to_uint());
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return v4_.contains(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_uint());
  return v6_.contains(v6_num(v6));
}

struct IpRangesReader::Gz {
  z_stream z{};
  Gz() {
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer. If this throws,
    // the destructor does not run, so inflateEnd is not called on a stream that never started.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw Error("error starting gzip decoder");
  }
  ~Gz() { inflateEnd(&z); }
  bool done = false;
};

// Defined here, where Gz is complete, because unique_ptr needs the full type to destroy it.
IpRangesReader::IpRangesReader() = default;
IpRangesReader::~IpRangesReader() = default;

void IpRangesReader::feed(std::string_view bytes) {
  if (!decided_) {
    head_.append(bytes);
    // The first two bytes may arrive in separate calls, so they are held back until both are
    // there.
    if (head_.size() < 2) return;
    decided_ = true;
    // Moved into a local because the nested feed call reads through a view of it. decided_ is
    // already true, so that call goes straight to decoding.
    std::string head = std::move(head_);
    if (static_cast<unsigned char>(head[0]) == 0x1F && static_cast<unsigned char>(head[1]) == 0x8B) {
      log::trace(kTarget, "detected gzip stream, decompressing");
      gz_ = std::make_unique<Gz>();
    } else {
      log::trace(kTarget, "plain text file detected.");
    }
    bytes = head;
    feed(bytes);
    return;
  }
  if (!gz_) {
    feed_text(bytes);
    return;
  }
  gz_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  gz_->z.avail_in = static_cast<uInt>(bytes.size());
  char out[8192];
  // Each pass hands on at most 8 KiB of text, so memory stays bounded however far the data
  // expands. Input after the end of the gzip stream is ignored.
  while (gz_->z.avail_in > 0 && !gz_->done) {
    gz_->z.next_out = reinterpret_cast<Bytef*>(out);
    gz_->z.avail_out = sizeof out;
    int rc = inflate(&gz_->z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) throw Error("corrupt gzip data");
    feed_text(std::string_view(out, sizeof out - gz_->z.avail_out));
    if (rc == Z_STREAM_END) gz_->done = true;
  }
}

void IpRangesReader::feed_text(std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(text);
      // One line is never kept beyond 64 KiB.
      if (partial_.size() > 65536) throw Error("line too long in address list");
      return;
    }
    // Joins the tail of earlier pieces with this one: "a\nb" followed by "c\n" yields the lines
    // "a" and "bc".
    partial_.append(text.substr(0, nl));
    line(partial_);
    partial_.clear();
    text.remove_prefix(nl + 1);
  }
}

namespace {
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // n is the number of continuation bytes the lead byte calls for, and 9 marks an invalid lead.
    // 0xE2 gives 2, so the test below fails it unless two more bytes follow.
    std::size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    if (n == 9 || (n && c < 0xC2) || (n == 3 && c > 0xF4) || i + n >= s.size() + (n ? 0 : 1)) return false;
    for (std::size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n + 1;
  }
  return true;
}
}  // namespace

void IpRangesReader::line(std::string_view l) {
  // Bad UTF-8 ends the whole load, whereas a line that merely doesn't parse, including blanks and
  // # comments, is logged and skipped.
  if (!valid_utf8(l)) throw Error("stream did not contain valid UTF-8");
  auto r = ip_ranges_parse_p2p_line(l);
  if (!r) {
    log::debug(kTarget, "couldn't parse line", {{"line", std::string(l)}});
    return;
  }
  if (auto* v4 = std::get_if<IpRangeV4>(&*r))
    v4_.push_back(*v4);
  else
    v6_.push_back(std::get<IpRangeV6>(*r));
}

IpRanges IpRangesReader::finish() {
  if (!decided_) throw Error("content too short: not enough data to determine compression");
  if (gz_ && !gz_->done) throw Error("corrupt gzip data: stream ends early");
  // The last line may lack a newline and would otherwise be lost.
  if (!partial_.empty()) {
    line(partial_);
    partial_.clear();
  }
  return ip_ranges_build(v4_, v6_);
}

namespace {
size_t curl_write(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<std::pair<IpRangesReader*, std::exception_ptr>*>(user);
  // An exception must not unwind through libcurl's C frames, so it is parked in the pair.
  // Returning 0 for a non-empty block makes curl abort the transfer.
  try {
    r->first->feed(std::string_view(data, size * n));
  } catch (...) {
    r->second = std::current_exception();
    return 0;
  }
  return size * n;
}
}  // namespace

IpRanges ip_ranges_load(const std::string& source) {
  auto url = boost::urls::parse_absolute_uri(source);
  if (!url) throw Error("failed to parse URL", std::make_shared<Error>(url.error().message()));
  IpRangesReader reader;
  if (url->scheme() == "file") {
    std::string path = url->path();  // percent-decoded
    // Only local files qualify: the host must be absent, empty or "localhost".
    if (path.empty() || path.front() != '/' || (url->has_authority() && !url->host().empty() && url->host() != "localhost"))
      throw Error("failed to convert file URL to path");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw IoError::from_errno(errno);
    char buf[8192];
    while (in) {
      in.read(buf, sizeof buf);
      // The final short read sets the fail state yet still delivers bytes, so gcount decides, not
      // the stream state.
      if (in.gcount() > 0) reader.feed(std::string_view(buf, static_cast<std::size_t>(in.gcount())));
    }
    if (in.bad()) throw IoError::from_errno(EIO);
    return reader.finish();
  }
  CURL* c = curl_easy_init();
  if (!c) throw Error("error fetching list", std::make_shared<Error>("cannot create HTTP client"));
  std::pair<IpRangesReader*, std::exception_ptr> sink{&reader, nullptr};
  curl_easy_setopt(c, CURLOPT_URL, source.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curl_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Only a successful response's body is parsed.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 0L);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  // A parse error also makes curl report a write error, so it is rethrown before rc is looked at.
  // For a non-2xx reply it is dropped: a 404 page that fails to parse is reported as HTTP 404.
  if (sink.second && (status >= 200 && status <= 299)) std::rethrow_exception(sink.second);
  // Status 0 means no HTTP response arrived; rc then carries the cause.
  if (status != 0 && (status < 200 || status > 299))
    throw Error("error fetching list: HTTP " + std::to_string(status) + " " + reason_phrase(status));
  if (rc != CURLE_OK) throw Error("error fetching list", std::make_shared<Error>(curl_easy_strerror(rc)));
  return reader.finish();
}

}  // namespace hv::engine
