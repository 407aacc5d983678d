/*
 * Lets the first process claim a folder through an flock and listen on a Unix socket there, while
 * later processes pass it their launch. claim() prepares the folder, tries the lock, then either
 * repeats connect and hand_off() or binds the socket and gives lock and socket to a
 * SocketListener. The listener polls on one thread and serves each accepted connection on a
 * detached thread. A message is an eight-byte head (magic and body size) and a body; encode()
 * builds it, decode() checks it, and a single byte 1 acknowledges it.
 */
#include "src/platform/single_instance/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace hv::single_instance {
namespace fs = std::filesystem;
namespace {

constexpr char magic[4] = {'H', 'V', 'L', '1'};
constexpr int io_timeout_ms = 2000;

// Call it right after the failing call, before another can change errno.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Lowest byte first whatever the machine: 258 (0x0102) becomes 02 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Owns one descriptor. Declaring the moves rules out copies, and a moved-from Fd holds -1, so its
// destructor closes nothing.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The limit covers a single recv or send, not the whole exchange: 2000 ms gives {2 s, 0 us}. When
// it runs out the call fails with EAGAIN, which read_exact() and write_all() report as false.
void set_timeouts(int fd) {
  timeval tv{io_timeout_ms / 1000, (io_timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE could otherwise end the
    // process. A short send just moves the view on.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_exact(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the peer closed early, so a partial read never passes for a whole one.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The channel folder must be ours alone: a folder (not a link), owned by
// this user, with no access for anyone else.
std::string prepare_dir(const fs::path& dir) {
  std::error_code ec;
  // A failure here surfaces as the mkdir error below.
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno_text("mkdir");
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errno_text("lstat");
  if (!S_ISDIR(st.st_mode)) return dir.string() + " is not a folder";
  if (st.st_uid != ::getuid()) return dir.string() + " belongs to another user";
  // Only the group and other bits count: 0755 & 077 is 055, so the mode is reset to 0700; 0700
  // gives 0 and is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return errno_text("chmod");
  return {};
}

bool fill_addr(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // One byte must stay free for the closing zero left by memset: Linux's 108-byte sun_path takes
  // at most 107 bytes of path.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

class SocketListener final : public Listener {
 public:
  SocketListener(Fd lock_fd, Fd listen_fd, fs::path path, LaunchHandler handler)
      : lock_(std::move(lock_fd)), listen_(std::move(listen_fd)), path_(std::move(path)),
        handler_(std::move(handler)) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      wake_read_ = Fd(p[0]);
      wake_write_ = Fd(p[1]);
    }
    // Started last, once every member exists, because loop() uses them at once.
    thread_ = std::thread([this] { loop(); });
  }
  ~SocketListener() override {
    // The order matters: stop and join the loop so no new serving thread starts, then wait for the
    // running ones, which still use this object. The handler must not destroy the listener, since
    // its own thread is among those waited for.
    if (wake_write_.fd >= 0) {
      char b = 1;
      (void)!::write(wake_write_.fd, &b, 1);
    }
    if (thread_.joinable()) thread_.join();
    {
      // Each one ends within its time limits.
      std::unique_lock lock(mutex_);
      idle_.wait(lock, [&] { return serving_ == 0; });
    }
    // Still under the lock: the socket file is ours to remove.
    ::unlink(path_.c_str());
  }

 private:
  void loop() {
    for (;;) {
      pollfd fds[2] = {{listen_.fd, POLLIN, 0}, {wake_read_.fd, POLLIN, 0}};
      int n = ::poll(fds, wake_read_.fd >= 0 ? 2 : 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int client = ::accept4(listen_.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      {
        std::lock_guard lock(mutex_);
        if (serving_ >= max_serving) {
          ::close(client);  // the later copy tries again
          continue;
        }
        // Counted before the thread starts, so the destructor cannot overlook a connection already
        // accepted.
        ++serving_;
      }
      // Several at once: one silent client must not hold every later launch.
      std::thread([this, client] {
        Fd fd(client);
        serve(fd.fd);
        fd.reset();
        // Notifying under the mutex keeps idle_ alive: the destructor cannot leave its wait until
        // this lock is released.
        std::lock_guard lock(mutex_);
        --serving_;
        idle_.notify_all();
      }).detach();
    }
  }

  void serve(int fd) {
    if (!peer_is_us(fd)) return;  // another user: never read a byte
    set_timeouts(fd);
    char head[8];
    if (!read_exact(fd, head, sizeof head) || std::memcmp(head, magic, 4) != 0) return;
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size |= std::uint32_t(static_cast<unsigned char>(head[4 + i])) << (8 * i);
    // Checked before the body is allocated, so a head alone cannot demand more than 1 MiB.
    if (size > max_message_bytes) return;
    std::string body(size, '\0');
    if (!read_exact(fd, body.data(), size)) return;
    std::optional<Launch> launch = decode(std::string(head, sizeof head) + body);
    if (!launch) return;
    // Acknowledged before the handler runs, so the sender waits for delivery and not for the work.
    write_all(fd, "\x01");
    std::lock_guard lock(handler_mutex_);
    handler_(std::move(*launch));
  }

  static constexpr int max_serving = 16;
  Fd lock_;  // held while this copy runs; released last
  Fd listen_;
  fs::path path_;
  LaunchHandler handler_;
  Fd wake_read_, wake_write_;
  std::thread thread_;
  std::mutex mutex_, handler_mutex_;
  std::condition_variable idle_;
  int serving_ = 0;
};

// Hands the launch over; true when the running copy took it.
bool hand_off(int fd, const Launch& self) {
  if (!peer_is_us(fd)) return false;
  set_timeouts(fd);
  if (!write_all(fd, encode(self))) return false;
  char ack = 0;
  // A close, a timeout or any other byte counts as not taken, and claim() may try again.
  return read_exact(fd, &ack, 1) && ack == 1;
}

}  // namespace

fs::path channel_dir(const char* xdg_runtime_dir, const fs::path& cache_dir) {
  if (xdg_runtime_dir != nullptr && xdg_runtime_dir[0] == '/') return fs::path(xdg_runtime_dir) / "app.halvane";
  return cache_dir / "instance";
}

// For args {"a"} and cwd "/", the body is count 1, length 1, "/", length 1, "a": 4+4+1+4+1 = 14
// bytes, and 22 with the head.
std::string encode(const Launch& launch) {
  std::string body;
  put_u32(body, static_cast<std::uint32_t>(launch.args.size()));
  put_u32(body, static_cast<std::uint32_t>(launch.cwd.size()));
  body += launch.cwd;
  for (const std::string& a : launch.args) {
    put_u32(body, static_cast<std::uint32_t>(a.size()));
    body += a;
  }
  std::string out(magic, 4);
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

std::optional<Launch> decode(std::string_view bytes) {
  std::size_t pos = 0;
  auto u32 = [&](std::uint32_t& v) {
    // pos never exceeds the size, so this subtraction cannot wrap.
    if (bytes.size() - pos < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(bytes[pos + i])) << (8 * i);
    pos += 4;
    return true;
  };
  auto text = [&](std::string& out) {
    std::uint32_t len;
    if (!u32(len) || bytes.size() - pos < len) return false;
    out.assign(bytes.substr(pos, len));
    pos += len;
    return true;
  };
  if (bytes.size() < 8 || bytes.size() > max_message_bytes + 8 || bytes.substr(0, 4) != std::string_view(magic, 4))
    return std::nullopt;
  pos = 4;
  std::uint32_t size, count;
  // The stated size must equal what follows the head (14 of 22 bytes in the encode() example), and
  // count is bounded before resize() allocates.
  if (!u32(size) || size != bytes.size() - 8 || !u32(count) || count > max_args) return std::nullopt;
  Launch launch;
  if (!text(launch.cwd)) return std::nullopt;
  launch.args.resize(count);
  for (std::string& a : launch.args)
    if (!text(a)) return std::nullopt;
  if (pos != bytes.size()) return std::nullopt;
  return launch;
}

Claim claim(const fs::path& dir, const Launch& self, LaunchHandler on_launch,
            std::chrono::milliseconds hand_off_deadline) {
  Claim out;
  if (std::string err = prepare_dir(dir); !err.empty()) {
    out.error = err;
    return out;
  }
  fs::path sock_path = dir / "instance.sock";
  sockaddr_un addr{};
  if (!fill_addr(sock_path, addr)) {
    out.error = "socket path too long: " + sock_path.string();
    return out;
  }
  // An flock belongs to the open file, so a child that inherited the descriptor would keep the
  // instance held; O_CLOEXEC prevents that on exec. Early returns close it and drop any lock.
  Fd lock(::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd < 0) {
    out.error = errno_text("lock");
    return out;
  }
  const auto deadline = std::chrono::steady_clock::now() + hand_off_deadline;
  for (;;) {
    // Tried again each round, so this copy takes over if the holder ends meanwhile.
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) break;  // no live copy: ours
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      out.error = errno_text("flock");
      return out;
    }
    // A live copy holds the instance: hand over, again while it is busy or
    // has not bound its socket yet.
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.fd < 0) {
      out.error = errno_text("socket");
      return out;
    }
    set_timeouts(probe.fd);
    if (::connect(probe.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && hand_off(probe.fd, self)) {
      out.role = Role::handed_off;
      return out;
    }
    // Tested after an attempt, so even a zero deadline allows one hand-over.
    if (std::chrono::steady_clock::now() >= deadline) {
      out.role = Role::busy;
      out.error = "the running copy did not take the launch";
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Holding the lock: a socket file here was left by a copy that died.
  ::unlink(sock_path.c_str());
  Fd listen_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listen_fd.fd < 0) {
    out.error = errno_text("socket");
    return out;
  }
  // bind creates the socket file with the umask applied, so 077 shuts out other users from the
  // start. The umask is process-wide and is put back at once.
  mode_t old = ::umask(077);
  int bound = ::bind(listen_fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::listen(listen_fd.fd, 16) != 0) {
    out.error = errno_text("bind");
    return out;
  }
  out.role = Role::primary;
  out.listener = std::make_unique<SocketListener>(std::move(lock), std::move(listen_fd), sock_path, std::move(on_launch));
  return out;
}

}  // namespace hv::single_instance
