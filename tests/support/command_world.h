#pragma once
// The real command dispatcher with the program's service objects, for tests
// that call commands as the page does: one set for the whole test process.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "src/app/pending_open.h"
#include "src/commands/dispatch.h"
#include "src/host/services.h"
#include "tests/support/home.h"

namespace hv::test {

struct CommandWorld {
  ProcessHome home;
  hv::host::ServiceRegistry registry;
  std::shared_ptr<hv::app::PendingOpen> pending;
  CommandWorld() {
    pending = std::make_shared<hv::app::PendingOpen>(
        false, [] {}, [] { return hv::app::PendingOpen::ProcessArgs{{"halvane"}, {}}; });
    hv::host::register_services(registry, pending);
  }
};

// Made on first use, so that a test can set up its network first.
inline CommandWorld& command_world() {
  static CommandWorld* w = new CommandWorld;
  return *w;
}

// One call through the dispatcher, its answer waited for.
inline hv::commands::Reply call_command(std::string name, std::string args,
                                        std::chrono::seconds limit = std::chrono::seconds(100)) {
  using hv::commands::Reply;
  auto p = std::make_shared<std::promise<Reply>>();
  auto f = p->get_future();
  EXPECT_TRUE(hv::commands::app_invoke_handler(
      hv::commands::Call{std::move(name), std::move(args), false,
                         hv::commands::Env{&command_world().registry, "main", true}},
      [p](Reply r) { p->set_value(std::move(r)); }));
  EXPECT_EQ(f.wait_for(limit), std::future_status::ready);
  return f.get();
}

}  // namespace hv::test
