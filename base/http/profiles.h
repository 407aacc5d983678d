#pragma once
// The program's shared HTTP clients, each built on first use and kept for the
// life of the process.
#include <string>

#include "base/http/client.h"

namespace hv::http {

// "Halvane/<version>".
const std::string& app_user_agent();
// "<os>/1.0 UPnP/1.0 Halvane/<version>".
const std::string& upnp_user_agent();

ClientOptions torrent_fetch_options();
ClientOptions catalog_options();
ClientOptions upnp_options();

// 45 s, redirects handed to the caller as they came.
const Client& torrent_fetch_client();
// 15 s, at most 10 redirects in a row.
const Client& catalog_client();
// No total time-out, at most 10 redirects in a row.
const Client& upnp_client();

}  // namespace hv::http
