/*
 * Decides which announced peers are remembered, and turns the store into JSON and back.
 * issue_token records a random token for a node id and address; store_peer accepts an announce
 * only if its info hash is near our id and token_valid finds such a record; get_peers then serves
 * the stored addresses. Tokens and peers have separate locks that no method holds together, so
 * there is no lock order to keep. from_json fills the fields of a store nobody else can see yet,
 * hence without locking. The RFC 3339 helpers carry the peers' times through the JSON.
 */
#include "engine/dht/peer_store.h"

#include <cstring>

#include "engine/dht/log.h"
#include "engine/dht/random.h"
#include "engine/dht/routing_table.h"

namespace hv::dht {

PeerStore::PeerStore(const Id20& self_id) : self_id_(self_id), max_distance_(Id20::max()) {
  // Info hashes must share their first 20 bits with our id.
  max_distance_.bytes[0] = 0;
  // Two zero bytes and 0x0F in the third give 8 + 8 + 4 = 20 leading zero bits. A hash that
  // differs from our id in bit 0x10 of the third byte is therefore already too far.
  max_distance_.bytes[1] = 0;
  max_distance_.bytes[2] = 0x0F;
}

std::uint32_t PeerStore::peers_len() const {
  std::lock_guard lock(peers_mu_);
  return peers_len_;
}

std::size_t PeerStore::tokens_len() const {
  std::shared_lock lock(tokens_mu_);
  return tokens_.size();
}

std::string PeerStore::issue_token(const Id20& node_id, const SocketAddr& addr) {
  std::uint32_t v = random_u32();
  StoredToken t;
  // Low byte first: 0x01020304 becomes 04 03 02 01. The bytes are only ever compared as bytes, so
  // the order just has to stay the same within the store.
  for (int i = 0; i < 4; ++i) t.token[i] = static_cast<std::uint8_t>(v >> (8 * i));
  t.node_id = node_id;
  t.addr = addr;
  {
    std::unique_lock lock(tokens_mu_);
    tokens_.push_back(t);
    // Each call adds one token under the lock, so one pop is enough to get back to the limit. The
    // front is the oldest: with the default of 1000, the 1001st token pushes out the first.
    if (tokens_.size() > max_tokens_) tokens_.pop_front();
  }
  return std::string(reinterpret_cast<const char*>(t.token.data()), 4);
}

// Scans the remembered tokens for one with the same bytes, address and node id. A match does not
// use the token up, so a node may announce again, for other info hashes too, until newer tokens
// push its own out.
bool PeerStore::token_valid(const AnnouncePeer& a, const SocketAddr& src) const {
  // The length must be known before memcmp reads 4 bytes from the string.
  if (a.token.size() != 4) return false;
  std::shared_lock lock(tokens_mu_);
  for (const auto& t : tokens_)
    if (std::memcmp(t.token.data(), a.token.data(), 4) == 0 && t.addr == src && t.node_id == a.id) return true;
  return false;
}

// Refuses in order: too far, unknown token, port 0, store full. A known address under the same
// info hash only gets its time updated, so it never counts twice in peers_len_.
bool PeerStore::store_peer(const AnnouncePeer& a, const SocketAddr& src, SystemTime now) {
  if ((a.info_hash ^ self_id_) > max_distance_) {
    log_trace("peer_store", "peer store: info_hash too far to store");
    return false;
  }
  // Compares src as it arrived, because that is the address the token was issued to; the announced
  // port is put in only afterwards.
  if (!token_valid(a, src)) {
    log_trace("peer_store", "peer store: can't find this token / addr combination");
    return false;
  }
  SocketAddr addr = src;
  // With implied_port the peer is taken to listen on the port the message came from, and a.port is
  // ignored.
  if (!a.implied_port) addr.port = a.port;
  if (addr.port == 0) return false;

  std::lock_guard lock(peers_mu_);
  // Looked up with find, not operator[], so that an announce refused for capacity below leaves no
  // empty list behind.
  auto it = peers_.find(a.info_hash);
  if (it != peers_.end()) {
    for (auto& p : it->second) {
      if (p.addr == addr) {
        p.time = now;
        return true;
      }
    }
  }
  // Comes after the refresh above, so known peers can still renew their time when the store is
  // full. The limit counts peers over all info hashes together.
  if (peers_len_ >= max_peers_) {
    log_trace("peer_store", "peer store: out of capacity");
    return false;
  }
  peers_[a.info_hash].push_back({addr, now});
  ++peers_len_;
  return true;
}

std::vector<SocketAddr> PeerStore::get_peers(const Id20& info_hash, Want want,
                                             std::size_t limit) const {
  std::vector<SocketAddr> out;
  bool v4 = want == Want::V4 || want == Want::Both;
  bool v6 = want == Want::V6 || want == Want::Both;
  if (!v4 && !v6) return out;
  std::lock_guard lock(peers_mu_);
  auto it = peers_.find(info_hash);
  if (it == peers_.end()) return out;
  const auto& list = it->second;
  // Walks the list as a ring from start, so each entry is tried at most once. With 5 peers, limit
  // 2 and start 4, the order is 4, 0, 1 and so on until two fit. An empty list never reaches the
  // modulo, since 0 is not above any limit.
  std::size_t start = list.size() > limit ? random_u32() % list.size() : 0;
  for (std::size_t k = 0; k < list.size() && out.size() < limit; ++k) {
    const auto& p = list[(start + k) % list.size()];
    // Peers of an unwanted family are passed over without counting towards the limit.
    if (p.addr.v6 ? v6 : v4) out.push_back(p.addr);
  }
  return out;
}

void PeerStore::write_json(std::string& out) const {
  out += "{\"self_id\":\"" + id20_fmt_hex(self_id_) + "\",\"max_remembered_tokens\":" +
         std::to_string(max_tokens_) + ",\"max_remembered_peers\":" + std::to_string(max_peers_) +
         ",\"max_distance\":\"" + id20_fmt_hex(max_distance_) + "\",\"tokens\":[";
  {
    // This lock is released before the peers' lock is taken, so tokens and peers may show slightly
    // different moments.
    std::shared_lock lock(tokens_mu_);
    bool first = true;
    for (const auto& t : tokens_) {
      if (!first) out += ',';
      first = false;
      out += "{\"token\":[" + std::to_string(t.token[0]) + "," + std::to_string(t.token[1]) + "," +
             std::to_string(t.token[2]) + "," + std::to_string(t.token[3]) + "],\"node_id\":\"" +
             id20_fmt_hex(t.node_id) + "\",\"addr\":\"" + t.addr.to_string() + "\"}";
    }
  }
  out += "],\"peers\":{";
  std::lock_guard lock(peers_mu_);
  bool first = true;
  for (const auto& [hash, list] : peers_) {
    if (!first) out += ',';
    first = false;
    out += "\"" + id20_fmt_hex(hash) + "\":[";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out += ',';
      out += "{\"addr\":\"" + list[i].addr.to_string() + "\",\"time\":\"" +
             format_rfc3339(list[i].time) + "\"}";
    }
    out += "]";
  }
  // Still under the peers' lock, so the count matches the lists just written. from_json does not
  // take this number over but counts again.
  out += "},\"peers_len\":" + std::to_string(peers_len_) + "}";
}

// Builds the store from its JSON form, checking limits first so that they can bound what follows.
// Every refusal throws, and the half-built store is freed by its unique_ptr.
std::unique_ptr<PeerStore> PeerStore::from_json(state_json::View v) {
  namespace sj = state_json;
  sj::Record r(v, "struct Tmp",
               {"self_id", "max_remembered_tokens", "max_remembered_peers", "max_distance", "tokens",
                "peers"},
               "struct Tmp with 6 elements");
  auto store = std::make_unique<PeerStore>(json_read_id(r.required(0)));
  auto max_tokens = sj::as_uint(r.required(1), UINT32_MAX, "u32");
  auto max_peers = sj::as_uint(r.required(2), UINT32_MAX, "u32");
  if (max_tokens == 0 || max_tokens > kMaxLoadedTokens || max_peers == 0 ||
      max_peers > kMaxLoadedPeers)
    throw sj::ReadError("inconsistent peer store: absurd limits");
  store->max_tokens_ = static_cast<std::uint32_t>(max_tokens);
  store->max_peers_ = static_cast<std::uint32_t>(max_peers);
  // Replaces the 20-bit distance the constructor set, so a loaded store keeps the radius it was
  // saved with.
  store->max_distance_ = json_read_id(r.required(3));
  for (sj::View tv : sj::as_array(r.required(4), "a sequence of StoredToken").elements()) {
    sj::Record t(tv, "struct StoredToken", {"token", "node_id", "addr"},
                 "struct StoredToken with 3 elements");
    sj::View bytes = sj::as_array(t.required(0), "an array of length 4");
    if (bytes.size() != 4)
      throw sj::ReadError("invalid length " + std::to_string(bytes.size()) +
                          ", expected an array of length 4");
    StoredToken st;
    int i = 0;
    // The length check above keeps i within 0 to 3.
    for (sj::View b : bytes.elements()) st.token[i++] = static_cast<std::uint8_t>(sj::as_uint(b, 255, "u8"));
    st.node_id = json_read_id(t.required(1));
    st.addr = json_read_addr(t.required(2));
    store->tokens_.push_back(st);
    // Checked after each push, so a long list is refused at the first token over the limit.
    if (store->tokens_.size() > store->max_tokens_)
      throw sj::ReadError("inconsistent peer store: more tokens than its limit");
  }
  sj::View peers = r.required(5);
  if (peers.kind() != hv::json::Kind::Object) sj::type_error(peers, "a map");
  for (auto m : peers.members()) {
    auto hash = Id20::from_hex(m.key);
    if (!hash)
      throw sj::ReadError("invalid value: string \"" + std::string(m.key.substr(0, 64)) +
                          "\", expected a 40-digit hex id");
    std::vector<StoredPeer> list;
    for (sj::View pv : sj::as_array(m.value, "a sequence of StoredPeer").elements()) {
      sj::Record p(pv, "struct StoredPeer", {"addr", "time"}, "struct StoredPeer with 2 elements");
      StoredPeer sp;
      sp.addr = json_read_addr(p.required(0));
      std::string_view ts = sj::as_string(p.required(1), "an RFC 3339 formatted date and time string");
      auto time = parse_rfc3339(ts);
      if (!time)
        throw sj::ReadError("invalid value: string \"" + std::string(ts.substr(0, 64)) +
                            "\", expected an RFC 3339 formatted date and time string");
      sp.time = *time;
      list.push_back(sp);
    }
    store->peers_[*hash] = std::move(list);  // a later repeat replaces the earlier list
  }
  // Counted only once all keys are in, because a repeated hash replaces its list: 3 peers followed
  // by 2 under the same hash count as 2. The 64-bit sum is narrowed after it is known to fit the
  // limit.
  std::uint64_t total = 0;
  for (const auto& [h, list] : store->peers_) total += list.size();
  if (total > store->max_peers_)
    throw sj::ReadError("inconsistent peer store: more peers than its limit");
  store->peers_len_ = static_cast<std::uint32_t>(total);
  return store;
}

// ---------------------------------------------------------------- RFC 3339

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the year's end. 1970-01-01 becomes year 1969, era 4, day 135080 of the era; 4 *
  // 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  long long era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The inverse of days_from_civil, with the same March-based years and 400-year eras of 146097
// days. Day 0 gives era 4, year 369 of it, day 306 and month index 10, which turns back into 1
// January 1970.
void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Reads exactly n decimal digits at pos. False means too short or a non-digit; out may then hold a
// partial number and must not be used.
bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

}  // namespace

std::string format_rfc3339(SystemTime t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Both divisions round down rather than towards zero, so times before 1970 keep a non-negative
  // fraction and time of day. For ns = -1, secs is -1 and frac 999999999, which prints as
  // 1969-12-31T23:59:59.999999999Z.
  long long secs = ns >= 0 ? ns / 1'000'000'000 : (ns - 999'999'999) / 1'000'000'000;
  long long frac = ns - secs * 1'000'000'000;
  long long days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  long long rem = secs - days * 86400;
  long long y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", y, m, d, rem / 3600,
                rem / 60 % 60, rem % 60);
  std::string s = buf;
  // Uses the shortest of 0, 3, 6 or 9 digits that loses nothing: half a second prints ".500", 1500
  // ns prints ".000001500".
  if (frac) {
    char f[32];
    if (frac % 1'000'000 == 0)
      std::snprintf(f, sizeof f, ".%03lld", frac / 1'000'000);
    else if (frac % 1'000 == 0)
      std::snprintf(f, sizeof f, ".%06lld", frac / 1'000);
    else
      std::snprintf(f, sizeof f, ".%09lld", frac);
    s += f;
  }
  return s + "Z";
}

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
  unsigned Y, M, D, h, mi, sec;
  // The size test stands before the first s[4], so the fixed positions up to 18 can be indexed
  // freely afterwards.
  if (!digits(s, 0, 4, Y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D))
    return std::nullopt;
  char sep = s[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec))
    return std::nullopt;
  // February has 29 here; the leap-year test below then refuses 29 February in years such as 2100,
  // but not in 2000.
  static const unsigned mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (M < 1 || M > 12 || D < 1 || D > mdays[M - 1] || h > 23 || mi > 59 || sec > 60)
    return std::nullopt;
  bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  if (M == 2 && D == 29 && !leap) return std::nullopt;
  std::size_t pos = 19;
  long long frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are accepted but dropped. Shorter fractions are scaled up below:
      // ".5" gives 5, then eight zeros, 500000000 ns.
      if (n < 9) frac_ns = frac_ns * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    for (int k = n; k < 9; ++k) frac_ns *= 10;
  }
  // All the remaining text has to be a zone, so a missing zone and trailing characters are both
  // refused.
  std::string_view off = s.substr(pos);
  long long offset_s = 0;
  if (off == "Z" || off == "z") {
  } else if (off.size() == 3 && (off[0] | 0x20) == 'u' && (off[1] | 0x20) == 't' &&
             (off[2] | 0x20) == 'c') {
  } else if (off.size() == 6 && (off[0] == '+' || off[0] == '-') && off[3] == ':') {
    unsigned oh, om;
    if (!digits(off, 1, 2, oh) || !digits(off, 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offset_s = (oh * 3600 + om * 60) * (off[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // Second 60 is accepted above and folded into 59 here, so a leap second does not spill into the
  // next minute.
  long long secs = days_from_civil(Y, M, D) * 86400 + h * 3600 + mi * 60 + std::min(sec, 59u) -
                   offset_s;
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(frac_ns)));
}

}  // namespace hv::dht
