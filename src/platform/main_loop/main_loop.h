#pragma once
// The program's main loop: the toolkit's start on the display, running and
// ending the loop, and work handed to the main thread, now or on a timer.
#include <functional>

namespace hv::main_loop {

// Starts the toolkit on the display; false when there is none.
bool open_display();

// Runs the main loop until quit() (main thread).
void run();
void quit();
// Ends the loop, as quit() does, when the process is asked to terminate
// (SIGTERM), so that the program shuts down as on a closed window.
void quit_on_terminate();

// Runs `fn` on the main thread as soon as the loop is free; any thread.
void post(std::function<void()> fn);
// The same after the other work that waits (answers, redraws).
void post_idle(std::function<void()> fn);

// Calls `fn` on the main thread every `ms` milliseconds while it returns true.
void every(unsigned ms, std::function<bool()> fn);
// Calls `fn` on the main thread once, after `ms` milliseconds.
void after(unsigned ms, std::function<void()> fn);

// Runs `fn` on the main thread and waits for it (at once when called there);
// false when the loop has not run it within five seconds.
bool run_on_ui(std::function<void()> fn);

}  // namespace hv::main_loop
