#include "engine/async/blocking.h"

#include <algorithm>
#include <thread>

namespace hv::engine {

boost::asio::thread_pool& blocking_pool() {
  // Never destroyed: jobs may still be finishing while static objects go.
  static auto* pool = new boost::asio::thread_pool(std::max(8u, std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace hv::engine
