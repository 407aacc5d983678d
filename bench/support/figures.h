#pragma once
// The comparison table every benchmark prints: ours beside a reference over
// the same runs, with the minimum and median of each and their ratio.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace hv::bench {

struct Spread {
  double min = 0;
  double median = 0;
};

inline Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2]};
}

inline void print_header() {
  std::printf("%-34s %5s %11s %11s %11s %11s %7s\n", "", "runs", "ours min", "ours med", "ref min", "ref med",
              "ratio");
}

// ratio = ours median / reference median: below 1 is better where lower is
// better (times, CPU), above 1 where higher is better (rates).
inline void print_row(const std::string& what, const std::vector<double>& ours, const std::vector<double>& ref) {
  const Spread a = spread(ours), b = spread(ref);
  std::printf("%-34s %5zu %11.3f %11.3f %11.3f %11.3f %7.3f\n", what.c_str(), ours.size(), a.min, a.median, b.min,
              b.median, b.median > 0 ? a.median / b.median : 0.0);
}

// A figure with no reference of its own.
inline void print_alone(const std::string& what, const std::vector<double>& ours) {
  const Spread a = spread(ours);
  std::printf("%-34s %5zu %11.3f %11.3f %11s %11s %7s\n", what.c_str(), ours.size(), a.min, a.median, "-", "-", "-");
}

// The row with the target of its ratio beside it, such as "<= 1.0".
inline void print_row(const std::string& what, const std::vector<double>& ours, const std::vector<double>& ref,
                      const std::string& target) {
  const Spread a = spread(ours), b = spread(ref);
  std::printf("%-34s %5zu %11.3f %11.3f %11.3f %11.3f %7.3f  target %s\n", what.c_str(), ours.size(), a.min,
              a.median, b.min, b.median, b.median > 0 ? a.median / b.median : 0.0, target.c_str());
}

// The same where lower is better, with whether the ratio meets `limit`; a
// negative limit gives no verdict.
inline void print_row(const std::string& what, const std::vector<double>& ours, const std::vector<double>& ref,
                      const std::string& target, double limit) {
  const Spread a = spread(ours), b = spread(ref);
  const double ratio = b.median > 0 ? a.median / b.median : 0.0;
  std::printf("%-34s %5zu %11.3f %11.3f %11.3f %11.3f %7.3f  target %s%s\n", what.c_str(), ours.size(), a.min,
              a.median, b.min, b.median, ratio, target.c_str(),
              limit < 0 ? "" : ratio <= limit ? ": met" : ": NOT met");
}

// The 1, 5 and 15 minute load averages, as /proc/loadavg gives them.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace hv::bench
