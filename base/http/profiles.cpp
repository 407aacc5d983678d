/*
 * Builds three shared HTTP clients, each from an options function that sets a user agent and the
 * environment's proxies, plus time and redirect limits where they differ from the defaults. A
 * client takes its options on the first call to its accessor, so later changes to the environment
 * do not reach it.
 */
#include "base/http/profiles.h"

#include "base/names/platform_names.h"

namespace hv::http {

const std::string& app_user_agent() {
  static const std::string ua = std::string("Halvane/") + HV_APP_VERSION;
  return ua;
}

const std::string& upnp_user_agent() {
  static const std::string ua = std::string(hv::platform::kPlatformName) + "/1.0 UPnP/1.0 Halvane/" + HV_APP_VERSION;
  return ua;
}

ClientOptions torrent_fetch_options() {
  ClientOptions o;
  o.user_agent = app_user_agent();
  o.total_timeout = std::chrono::seconds(45);
  // A 3xx answer comes back as an ordinary Response, and the caller decides whether to go on to
  // its Location.
  o.follow_redirects = false;
  o.env_proxies = proxies_from_environment();
  return o;
}

ClientOptions catalog_options() {
  ClientOptions o;
  o.user_agent = app_user_agent();
  o.total_timeout = std::chrono::seconds(15);
  o.env_proxies = proxies_from_environment();
  return o;
}

ClientOptions upnp_options() {
  ClientOptions o;
  o.user_agent = upnp_user_agent();
  // total_timeout stays unset, so a request without its own timeout may run unbounded.
  o.env_proxies = proxies_from_environment();
  return o;
}

// Function-local statics: built once, concurrent first callers wait for the
// build, later calls only read. Never destroyed, so late users stay safe.
const Client& torrent_fetch_client() {
  static const Client* c = new Client(torrent_fetch_options());
  return *c;
}

const Client& catalog_client() {
  static const Client* c = new Client(catalog_options());
  return *c;
}

const Client& upnp_client() {
  static const Client* c = new Client(upnp_options());
  return *c;
}

}  // namespace hv::http
