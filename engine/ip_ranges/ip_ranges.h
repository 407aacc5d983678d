#pragma once
// Address block and allow lists: immutable sets of IPv4 and IPv6 ranges read
// from P2P-format text ("description:first-last" a line), plain or gzip,
// from a file: URL or over http(s).
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hv::engine {

struct IpRangeV4 {
  std::uint32_t first, last;
};
struct IpRangeV6 {
  unsigned __int128 first, last;
};
using IpRange = std::variant<IpRangeV4, IpRangeV6>;

std::optional<IpRange> ip_ranges_parse_p2p_line(std::string_view line);

// A static interval tree: ranges sorted by start in one array read as an
// implicit balanced tree, each node holding the largest end below it.
template <class T>
class IntervalSet {
 public:
  struct Node {
    T first, last, max_last;
  };
  explicit IntervalSet(std::vector<std::pair<T, T>> ranges);
  bool contains(T x) const;
  std::size_t size() const { return nodes_.size(); }

 private:
  T fill_max(std::size_t lo, std::size_t hi);
  std::vector<Node> nodes_;
};

class IpRanges {
 public:
  IpRanges() : v4_({}), v6_({}) {}
  IpRanges(const std::vector<IpRangeV4>& v4, const std::vector<IpRangeV6>& v6);
  // IPv4-mapped IPv6 addresses are looked up as the IPv4 address they hold.
  bool contains(const boost::asio::ip::address& a) const;
  std::size_t len() const { return v4_.size() + v6_.size(); }

 private:
  IntervalSet<std::uint32_t> v4_;
  IntervalSet<unsigned __int128> v6_;
};

inline IpRanges ip_ranges_build(const std::vector<IpRangeV4>& v4, const std::vector<IpRangeV6>& v6) {
  return IpRanges(v4, v6);
}
inline bool ip_ranges_contains(const IpRanges& r, const boost::asio::ip::address& a) { return r.contains(a); }

// Streaming reader: detects gzip from the first two bytes and parses lines
// as the bytes arrive, keeping only the ranges. Throws Error.
class IpRangesReader {
 public:
  IpRangesReader();
  ~IpRangesReader();
  void feed(std::string_view bytes);
  IpRanges finish();

 private:
  void feed_text(std::string_view text);
  void line(std::string_view l);
  struct Gz;
  std::unique_ptr<Gz> gz_;
  std::string head_;  // bytes before the format is known
  bool decided_ = false;
  std::string partial_;
  std::vector<IpRangeV4> v4_;
  std::vector<IpRangeV6> v6_;
};

// Reads a list from a file: URL or an http(s) URL. Blocking. Throws Error.
IpRanges ip_ranges_load(const std::string& source);

}  // namespace hv::engine
