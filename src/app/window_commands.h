#pragma once
// The pages' window operations ("plugin:window|..."), events between pages
// ("plugin:event|emit_to"), and the window layer the shape commands use.
#include "src/platform/transport/transport.h"

namespace hv::app {

// Handles `call` when it is one of ours; false leaves it unanswered.
bool handle_window_command(const hv::transport::Call& call);

// Hands the window layer to the shape and glide commands and reports the
// main window's moves to its page; after the windows exist.
void install_window_shape();

}  // namespace hv::app
