/*
 * Keeps the torrent's peers in sharded maps and the state counters in step with them. Callers
 * reach an entry through with, with_or_insert or for_each, which hold the shard's mutex, and
 * change its state through set_state, which moves the torrent's and the session's counts from the
 * old state to the new. Live peers with an outgoing address are mirrored in a set of their own, so
 * they can be listed without touching the shards. Its mutex is taken inside a shard lock, never
 * the other way round.
 */
#include "engine/live_torrent/peer_table.h"

#include <cmath>

namespace hv::engine {

namespace {

std::atomic<std::uint32_t>* state_counter(PeerCounts& c, const PeerState& s) {
  switch (s.index()) {
    case 0:
      return &c.queued;
    case 1:
      return &c.connecting;
    case 2:
      return &c.live;
    case 3:
      return &c.dead;
    default:
      return &c.not_needed;
  }
}

std::atomic<std::uint32_t>& kind_counter(PeerCounts& c, ConnectionKind k) {
  switch (k) {
    case ConnectionKind::Tcp:
      return c.live_tcp;
    case ConnectionKind::Utp:
      return c.live_utp;
    default:
      return c.live_socks;
  }
}

// A live peer counts twice, as live and under its connection kind, so the state passed with -1
// must hold the same kind that was counted with +1, or the kind counters drift.
void apply(PeerCounts& c, const PeerState& s, int delta) {
  auto* n = state_counter(c, s);
  if (delta > 0)
    n->fetch_add(1);
  else
    n->fetch_sub(1);
  if (auto* l = std::get_if<LivePeerState>(&s)) {
    auto& k = kind_counter(c, l->connection_kind);
    if (delta > 0)
      k.fetch_add(1);
    else
      k.fetch_sub(1);
  }
}

// Drawn once per process and constant from then on. Both the shard choice and the maps hash with
// it, so a key that changed would make stored entries unfindable.
std::uint64_t hash_key() {
  static const std::uint64_t k = std::random_device{}() * 0x9E3779B97F4A7C15ull ^ std::random_device{}();
  return k;
}

}  // namespace

std::optional<std::chrono::duration<double>> ReconnectBackoff::next() {
  std::uniform_real_distribution<double> d(0.0, 1.0);
  return next_with(d(rng_));
}

std::optional<std::chrono::duration<double>> ReconnectBackoff::next_with(double r) {
  // With r = 0 the waits are 10, 60, 360 and 2160 s; the next step gives 12960, cut to 3600, and
  // stays there. The first four spend 2590 s, so 23 waits of 3600 s still fit the budget of 86400
  // s.
  float base = base_ == 0 ? kFirst : (base_ < kMax ? base_ * kFactor : base_);
  if (base > kMax) base = kMax;
  const double wait = static_cast<double>(base) + static_cast<double>(base) * r;
  if (total_ + wait > kBudget) return std::nullopt;
  total_ += wait;
  base_ = base;
  return std::chrono::duration<double>(wait);
}

const char* peer_state_name(const PeerState& s) {
  static const char* names[] = {"Queued", "Connecting", "Live", "Dead", "NotNeeded"};
  return names[s.index()];
}

std::size_t PeerAddrHash::operator()(const PeerAddr& a) const {
  std::uint64_t h = hash_key();
  auto mix = [&h](std::uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
  };
  const auto ip = a.address();
  if (ip.is_v4()) {
    mix(ip.to_v4().to_uint());
  } else {
    const auto b = ip.to_v6().to_bytes();
    std::uint64_t x = 0, y = 0;
    for (int i = 0; i < 8; ++i) x = (x << 8) | b[i];
    for (int i = 8; i < 16; ++i) y = (y << 8) | b[i];
    mix(x);
    mix(y);
    mix(ip.to_v6().scope_id());
  }
  mix(a.port());
  return static_cast<std::size_t>(h);
}

void PeerTable::count(const PeerState& st, int delta) {
  if (session_) apply(*session_, st, delta);
  apply(counters_, st, delta);
}

void PeerTable::bump_seen(bool session_too) {
  if (session_too && session_) session_->seen.fetch_add(1);
  counters_.seen.fetch_add(1);
}

bool PeerTable::make_room(Shard& s) {
  if (size_.load() < kMaxPeerTableEntries) return true;
  // Only the caller's shard is searched, since only its lock is held; an insert can thus be
  // refused while another shard still has a dead entry. Indexes 3 and 4 are PeerDead and
  // PeerNotNeeded.
  for (auto it = s.map.begin(); it != s.map.end(); ++it) {
    const auto i = it->second.state.index();
    if (i == 3 || i == 4) {
      count(it->second.state, -1);
      s.map.erase(it);
      --size_;
      return true;
    }
  }
  return false;
}

void PeerTable::for_each(const std::function<void(PeerEntry&)>& f) {
  for (auto& s : shards_) {
    std::lock_guard lk(s.mu);
    for (auto& [a, e] : s.map) f(e);
  }
}

std::optional<PeerAddr> PeerTable::add_if_not_seen(const PeerAddr& a) {
  return with_or_insert(a, [&](PeerEntry* found, auto& insert) -> std::optional<PeerAddr> {
    if (found) return std::nullopt;
    PeerEntry e;
    e.state = PeerQueued{};
    e.addr = a;
    e.outgoing_addr = a;
    if (!insert(std::move(e), true)) return std::nullopt;
    return a;
  });
}

PeerState PeerTable::set_state(PeerEntry& e, PeerState s) {
  if (session_) {
    apply(*session_, e.state, -1);
    apply(*session_, s, +1);
  }
  apply(counters_, e.state, -1);
  apply(counters_, s, +1);
  // The set is keyed by outgoing_addr, not addr. The erase for the old state comes before the
  // insert for the new one, so a Live to Live change keeps the address as long as its counter
  // shows a connection.
  if (e.outgoing_addr) {
    if (e.state.index() == 2) {
      std::unique_lock lk(outgoing_mu_);
      live_outgoing_peers_.erase(*e.outgoing_addr);
    }
    if (s.index() == 2 && e.counters->connections.load() > 0) {
      std::unique_lock lk(outgoing_mu_);
      live_outgoing_peers_.insert(*e.outgoing_addr);
    }
  }
  PeerState old = std::move(e.state);
  e.state = std::move(s);
  return old;
}

std::optional<PeerEntry> PeerTable::drop(const PeerAddr& a) {
  Shard& s = shard(a);
  std::lock_guard lk(s.mu);
  auto it = s.map.find(a);
  if (it == s.map.end()) return std::nullopt;
  count(it->second.state, -1);
  if (it->second.state.index() == 2 && it->second.outgoing_addr) {
    std::unique_lock olk(outgoing_mu_);
    live_outgoing_peers_.erase(*it->second.outgoing_addr);
  }
  std::optional<PeerEntry> out(std::move(it->second));
  s.map.erase(it);
  --size_;
  return out;
}

std::vector<PeerAddr> PeerTable::live_outgoing(std::size_t max, const std::set<PeerAddr>& skip) const {
  std::vector<PeerAddr> out;
  std::shared_lock lk(outgoing_mu_);
  for (const auto& a : live_outgoing_peers_) {
    if (out.size() >= max) break;
    if (!skip.count(a)) out.push_back(a);
  }
  return out;
}

bool PeerTable::is_live_outgoing(const PeerAddr& a) const {
  std::shared_lock lk(outgoing_mu_);
  return live_outgoing_peers_.count(a) != 0;
}

}  // namespace hv::engine
