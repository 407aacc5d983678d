#pragma once
// One running copy per user. The first copy holds an flock on
// "instance.lock" for its whole life and listens on a Unix socket beside it,
// in a folder only its user can enter; a later copy sends its arguments and
// current folder there and ends. The lock, not a failed connect, tells
// whether a copy lives. Both sides check the other's uid.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hv::single_instance {

struct Launch {
  std::vector<std::string> args;  // program path first
  std::string cwd;                // empty when unknown
};

// "$XDG_RUNTIME_DIR/app.halvane" when that variable is an absolute path,
// else "<cache_dir>/instance".
std::filesystem::path channel_dir(const char* xdg_runtime_dir, const std::filesystem::path& cache_dir);

class Listener {
 public:
  virtual ~Listener() = default;  // stops listening and removes the socket
};

enum class Role {
  primary,     // this copy listens; later launches reach `on_launch`
  handed_off,  // another copy took the launch: end this process
  alone,       // no channel could be set up: run without one (see error)
  busy,        // a live copy holds the instance but did not take the launch in time: end
};

struct Claim {
  Role role = Role::alone;
  std::unique_ptr<Listener> listener;  // primary only
  std::string error;                   // alone only
};

// Called on one of the listener's threads (never two at once), once per
// accepted later launch.
using LaunchHandler = std::function<void(Launch)>;

// Sets up the channel folder (0700, owned by this user, not a link), then
// either hands `self` to a running copy, trying again for up to
// `hand_off_deadline` while it is busy, or, when no live copy holds the
// lock, starts listening.
Claim claim(const std::filesystem::path& dir, const Launch& self, LaunchHandler on_launch,
            std::chrono::milliseconds hand_off_deadline = std::chrono::seconds(10));

// Wire form of a launch, bounded: at most 4096 texts and 1 MiB in all.
std::string encode(const Launch& launch);
std::optional<Launch> decode(std::string_view bytes);
inline constexpr std::size_t max_message_bytes = 1u << 20;
inline constexpr std::size_t max_args = 4096;

}  // namespace hv::single_instance
