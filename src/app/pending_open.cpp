/*
 * Holds files and a fullscreen request until the interface takes them. Later launches add to the
 * queue, and the announcement carries no data: the interface answers it by calling the take
 * methods. Nothing is announced before `open_file_ready`, which then announces what queued up
 * earlier.
 */
#include "src/app/pending_open.h"

#include "src/app/intake.h"
#include "src/path_grants/path_grants.h"

namespace hv::app {

PendingOpen::PendingOpen(bool fullscreen, Announce announce, ReadProcessArgs read_args)
    : fullscreen_(fullscreen), announce_(std::move(announce)), read_args_(std::move(read_args)) {}

std::vector<std::string> PendingOpen::take_pending_files() {
  std::vector<std::string> out;
  // The exchange lets a single caller win, so the command line is handed out once even when calls
  // overlap.
  if (!command_line_taken_.exchange(true) && read_args_) {
    ProcessArgs p = read_args_();
    std::vector<std::string> after(p.args.empty() ? p.args.end() : p.args.begin() + 1, p.args.end());
    out = collect_cli_open_args(after, p.cwd);
  }
  std::vector<std::string> waiting;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the queue under the lock; the grants below run outside it.
    waiting.swap(files_);
  }
  out.insert(out.end(), std::make_move_iterator(waiting.begin()), std::make_move_iterator(waiting.end()));
  // What the user opened the program with is theirs to show: its folder may be listed.
  for (const std::string& f : out) hv::path_grants::grant_file(f);
  return out;
}

bool PendingOpen::take_fullscreen_request() { return fullscreen_.exchange(false); }

void PendingOpen::open_file_ready() {
  // Set before the queue is checked: a file appended meanwhile is announced by one side or by
  // both, but never missed.
  ready_.store(true);
  bool any;
  {
    std::lock_guard lock(mutex_);
    any = !files_.empty();
  }
  if ((any || fullscreen_.load()) && announce_) announce_();
}

void PendingOpen::append_pending_files(std::vector<std::string> files) {
  if (files.empty()) return;
  {
    std::lock_guard lock(mutex_);
    files_.insert(files_.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
  }
  if (ready_.load() && announce_) announce_();
}

void PendingOpen::request_fullscreen() {
  fullscreen_.store(true);
  if (ready_.load() && announce_) announce_();
}

std::vector<std::string> PendingOpen::peek_files() const {
  std::lock_guard lock(mutex_);
  return files_;
}

}  // namespace hv::app
