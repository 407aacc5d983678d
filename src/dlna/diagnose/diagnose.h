#pragma once
// Whether a receiver on the local network can be used, check by check: its
// address, the interface facing it, the Chromecast port and handshake, and
// the DLNA description, services and capabilities playback relies on.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "src/records/cast.h"

namespace hv::dlna {

using hv::records::DiagCheck;

// The CASTV2 handshake probe (TLS, CONNECT, RECEIVER_STATUS): the detail,
// or the failure message.
using HandshakeProbe =
    std::function<boost::asio::awaitable<hv::Result<std::string>>(boost::asio::ip::address, std::uint16_t)>;

// The CASTV2 channel's own probe, with its 6 s wait.
HandshakeProbe castv2_handshake();

DiagCheck diag_check(std::string id, std::string state, std::string detail);

boost::asio::awaitable<std::vector<DiagCheck>> cast_dlna_diagnose(std::string ip, std::optional<std::uint16_t> cast_port,
                                                                 std::optional<std::string> dlna_location,
                                                                 HandshakeProbe probe);

// "[diag] {id:<18} {state:<8} {detail}" without the tag.
std::string diag_line(const DiagCheck& c);

}  // namespace hv::dlna
