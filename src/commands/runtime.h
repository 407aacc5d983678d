#pragma once
// The async runtime that asynchronous command bodies run on. Their file,
// process and decoding work blocks one of its threads while it runs.
namespace boost::asio {
class thread_pool;
}

namespace hv::commands {
boost::asio::thread_pool& runtime();
}
