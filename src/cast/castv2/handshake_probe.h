#pragma once
// The Chromecast check of the receiver diagnostics: TLS, CONNECT, GET_STATUS
// and the first RECEIVER_STATUS, over a connection of its own.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/result/result.h"

namespace hv::cast {

// Success: "volume={} apps={}". Failure: the connect or send text,
// "no RECEIVER_STATUS within 6 s", "oversized frame" or "connection closed
// mid-frame". Runs on a strand of cast_executor(); `wait` is the time given
// to RECEIVER_STATUS after GET_STATUS has been sent.
boost::asio::awaitable<hv::Result<std::string>> cast_handshake_probe(
    boost::asio::ip::address address, std::uint16_t port, std::chrono::milliseconds wait = std::chrono::seconds(6));

}  // namespace hv::cast
