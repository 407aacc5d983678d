#include "src/app/host_commands.h"

#include <nlohmann/json.hpp>

#include "src/app/process_args.h"
#include "src/app/test_report.h"
#include "src/platform/dialogs/dialogs.h"
#include "src/platform/mpv_bridge/mpv_bridge.h"
#include "src/platform/player_lib/player_lib.h"
#include "src/platform/resources/resources.h"
#include "src/platform/window/window.h"

namespace hv::app {
namespace {

using nlohmann::json;

std::string window_label(std::string_view args) {
  json j = json::parse(args, nullptr, false);
  if (j.is_object() && j.contains("label") && j["label"].is_string()) return j["label"].get<std::string>();
  return "main";
}

}  // namespace

bool handle_host_command(const ServiceRegistry& services, const hv::transport::Call& call) {
  using hv::transport::reply_ok;
  PendingOpen* pending = services.get<PendingOpen>();
  std::string_view name = call.name;
  if (name == "take_pending_files") {
    reply_ok(call.id, json(pending->take_pending_files()).dump());
  } else if (name == "take_fullscreen_request") {
    reply_ok(call.id, pending->take_fullscreen_request() ? "true" : "false");
  } else if (name == "open_file_ready") {
    pending->open_file_ready();
    reply_ok(call.id, "null");
  } else if (name == "take_launch_magnet") {
    std::optional<std::string> magnet = take_launch_magnet(process_args().args);
    reply_ok(call.id, magnet ? json(*magnet).dump() : "null");
  } else if (name == "libmpv_load_error") {
    const auto& err = hv::player_lib::libmpv_load_error();
    if (!err) {
      reply_ok(call.id, "null");
    } else {
      json j = json::object();
      j["code"] = err->code;
      j["message"] = err->message;
      j["missing"] = err->missing;
      reply_ok(call.id, j.dump());
    }
  } else if (name == "plugin:window|show") {
    hv::window::show_without_focus(window_label(call.args));
    reply_ok(call.id, "null");
  } else if (name == "plugin:window|set_focus") {
    hv::window::present(window_label(call.args));
    reply_ok(call.id, "null");
  } else if (name == "plugin:path|resolve_resource") {
    json j = json::parse(call.args, nullptr, false);
    std::string rel = j.is_object() && j.contains("path") && j["path"].is_string() ? j["path"].get<std::string>() : "";
    hv::resources::Resolved r = hv::resources::resolve(rel);
    if (r.path.empty()) hv::transport::reply_err(call.id, r.error);
    else reply_ok(call.id, json(r.path.string()).dump());
  } else if (name.rfind(hv::dialogs::plugin_prefix, 0) == 0) {
    hv::transport::CallId id = call.id;
    return hv::dialogs::call(name.substr(hv::dialogs::plugin_prefix.size()), call.args,
                             hv::window::gtk_window(call.window), [id](std::string answer) { reply_ok(id, std::move(answer)); });
  } else if (name.rfind(hv::mpv_bridge::plugin_prefix, 0) == 0) {
    static const bool sink_set = (hv::mpv_bridge::set_event_sink([](const std::string& label, const std::string& payload) {
      hv::mpv_bridge::emit_to_page(label, payload);
      if (test_report_on()) test_report(R"({"event":"mpv","window":")" + label + R"(","payload":)" + payload + "}");
    }), true);
    (void)sink_set;
    hv::transport::CallId id = call.id;
    return hv::mpv_bridge::call_async(name.substr(hv::mpv_bridge::plugin_prefix.size()), call.args,
                                      [id](hv::mpv_bridge::Reply reply) {
                                        if (reply.ok) reply_ok(id, std::move(reply.text));
                                        else hv::transport::reply_err(id, std::move(reply.text));
                                      });
  } else {
    return false;
  }
  return true;
}

}  // namespace hv::app
