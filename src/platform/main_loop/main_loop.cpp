/*
 * Wraps one GLib main loop on the default context and the ways to give it work. The posting and
 * timer functions move their callable to the heap, where GLib reaches it through a plain pointer
 * and deletes it when the source is removed. run_on_ui instead waits for its job, with a time
 * limit.
 */
#include "src/platform/main_loop/main_loop.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace hv::main_loop {
namespace {

GMainLoop* loop() {
  static GMainLoop* l = g_main_loop_new(nullptr, FALSE);
  return l;
}

using Once = std::function<void()>;
using Repeat = std::function<bool()>;

gboolean run_once(gpointer p) {
  (*static_cast<Once*>(p))();
  return G_SOURCE_REMOVE;
}
void drop_once(gpointer p) { delete static_cast<Once*>(p); }

}  // namespace

bool open_display() {
  // The program sets the locale itself, before threads that read numbers start.
  gtk_disable_setlocale();
  return gtk_init_check();
}

void run() { g_main_loop_run(loop()); }
void quit() { g_main_loop_quit(loop()); }

void quit_on_terminate() {
  // GLib calls this from the loop, not inside the signal handler, so calling quit() is allowed
  // here.
  g_unix_signal_add(SIGTERM, [](gpointer) -> gboolean {
    quit();
    return G_SOURCE_CONTINUE;
  }, nullptr);
}

// Default priority puts this level with ordinary events; GLib's usual idle priority would come
// after them.
void post(std::function<void()> fn) { g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new Once(std::move(fn)), drop_once); }

void post_idle(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_once, new Once(std::move(fn)), drop_once);
}

void every(unsigned ms, std::function<bool()> fn) {
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer p) -> gboolean { return (*static_cast<Repeat*>(p))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; },
      new Repeat(std::move(fn)), [](gpointer p) { delete static_cast<Repeat*>(p); });
}

void after(unsigned ms, std::function<void()> fn) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, ms, run_once, new Once(std::move(fn)), drop_once);
}

bool run_on_ui(std::function<void()> fn) {
  GMainContext* ctx = g_main_context_default();
  // Waiting here would block the very loop that has to run the job.
  if (g_main_context_is_owner(ctx)) {
    fn();
    return true;
  }
  struct Job {
    std::function<void()> fn;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  // The waiter and the queued source share the job, so it outlives a wait that timed out. Such a
  // timeout does not cancel `fn`, which may still run later and so must not rely on the caller's
  // locals.
  auto job = std::make_shared<Job>();
  job->fn = std::move(fn);
  auto* held = new std::shared_ptr<Job>(job);
  g_main_context_invoke_full(
      ctx, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto& j = *static_cast<std::shared_ptr<Job>*>(p);
        j->fn();
        std::lock_guard lock(j->m);
        j->done = true;
        j->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer p) { delete static_cast<std::shared_ptr<Job>*>(p); });
  std::unique_lock lock(job->m);
  // A loop that has stopped never runs it.
  return job->cv.wait_for(lock, std::chrono::seconds(5), [&] { return job->done; });
}

}  // namespace hv::main_loop
