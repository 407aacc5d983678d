#pragma once
// A network namespace of the process's own, with only loopback up: what its
// code sweeps, multicasts or asks a router about stays inside, whatever
// network the machine is on. Call it before any thread starts (threads made
// later are in it too), e.g. from a namespace-scope initializer.
#include <sched.h>

#include <cstdlib>

namespace hv::test {

inline bool own_network() {
  return ::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up >/dev/null 2>&1") == 0;
}

}  // namespace hv::test
