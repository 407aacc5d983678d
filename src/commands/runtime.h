#pragma once
// The async runtime that asynchronous command bodies run on. Their file,
// process and decoding work blocks one of its threads while it runs.
namespace boost::asio {
class thread_pool;
}

namespace hv::commands {
// Bodies block (a magnet add may wait minutes for its metadata), so the
// pool is wide enough that a few slow ones leave status polls running.
inline constexpr int kRuntimeThreads = 16;
boost::asio::thread_pool& runtime();
}
