#pragma once
// The command dispatcher as the page reaches it, over the program's real
// services in a sandboxed home, for tests of single commands.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <nlohmann/json.hpp>

#include "src/app/pending_open.h"
#include "src/commands/dispatch.h"
#include "src/host/services.h"
#include "tests/support/home.h"

namespace hv::test {

struct CommandCaller {
  ProcessHome home;
  hv::host::ServiceRegistry registry;

  CommandCaller() {
    auto pending = std::make_shared<hv::app::PendingOpen>(
        false, [] {}, [] { return hv::app::PendingOpen::ProcessArgs{{"halvane"}, {}}; });
    hv::host::register_services(registry, pending);
  }

  // Waits up to a minute for the answer of an asynchronous command.
  hv::commands::Reply call(std::string name, const nlohmann::json& args) {
    namespace cmd = hv::commands;
    auto p = std::make_shared<std::promise<cmd::Reply>>();
    auto f = p->get_future();
    cmd::Call c{std::move(name), args.dump(), false, cmd::Env{&registry, "main", true}};
    EXPECT_TRUE(cmd::app_invoke_handler(std::move(c), [p](cmd::Reply r) { p->set_value(std::move(r)); }));
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return f.get();
  }
};

}  // namespace hv::test
