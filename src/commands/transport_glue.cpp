/*
 * Copies a transport call into the dispatcher's own form and sends the handler's answer back under
 * the same call id, as JSON, bytes or an error.
 */
#include "src/commands/transport_glue.h"

#include "src/commands/dispatch.h"

namespace hv::commands {

bool dispatch(const hv::host::ServiceRegistry& services, const hv::transport::Call& call) {
  // The comma expression sets the event sink once, on the first call, before the dispatcher runs.
  static const bool events = (set_event_sink([](std::string_view event, std::string json) {
                                hv::transport::emit(event, std::move(json));
                              }),
                              true);
  (void)events;
  // Every window of this program holds exactly one web view.
  Call c{std::string(call.name), std::string(call.args), false, Env{&services, std::string(call.window), true}};
  // Taken by value: the callback may run after `call` is gone.
  hv::transport::CallId id = call.id;
  return app_invoke_handler(std::move(c), [id](Reply r) {
    switch (r.kind) {
      case Reply::Kind::Json: hv::transport::reply_ok(id, std::move(r.body)); break;
      case Reply::Kind::Bytes: hv::transport::reply_bytes(id, std::move(r.body)); break;
      case Reply::Kind::Error: hv::transport::reply_err(id, std::move(r.body)); break;
    }
  });
}

}  // namespace hv::commands
