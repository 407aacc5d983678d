#pragma once
// The session's listeners: TCP and (when asked) uTP on one port, and the
// port the session announces.
#include <boost/asio/any_io_executor.hpp>
#include <optional>

#include "engine/async/cancel.h"
#include "engine/dualstack_sockets/socket.h"
#include "engine/session/options.h"
#include "engine/utp/socket.h"

namespace hv::engine {

struct ListenResult {
  std::optional<DualstackTcpListener> tcp;
  std::shared_ptr<utp::Socket> utp;
  ip::tcp::endpoint bound_addr;
  std::optional<std::uint16_t> announce_port;
  bool upnp = false;
};

// Throws Error ("error starting TCP listener", cause) or the uTP error when
// uTP was the only listener asked for. The uTP socket ends with `token`.
ListenResult listen_start(const boost::asio::any_io_executor& ex, const ListenerOptions& opts,
                          const std::optional<BindDevice>& device, const CancellationToken& token);

// The configured port, else the bound one unless the address is loopback.
std::optional<std::uint16_t> announce_port_for(const ip::tcp::endpoint& bound, std::optional<std::uint16_t> configured);

}  // namespace hv::engine
