/*
 * Lifts the soft limit of open files as far as the hard one permits; when that fails, the old soft
 * limit is reported.
 */
#include "src/platform/file_limit/file_limit.h"

#include <sys/resource.h>

namespace hv::file_limit {

std::uint64_t raise_open_file_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    rlimit want = r;
    want.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) r = want;
  }
  return r.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(r.rlim_cur);
}

}  // namespace hv::file_limit
