/*
 * Checks that an installation is counted once, however often the program starts. Each test gives a
 * fresh folder to `start`, which runs the report job to its end and returns what was logged, and
 * then looks at two things: the text of the `install-count` file and the requests that a small
 * HTTP server on loopback has recorded. The server runs on its own thread and shares its list with
 * the test under a mutex. A transport failure leaves `pending` and is tried again, while any of
 * the tested HTTP answers ends in `done`.
 */
#include "src/install_count/install_count.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "src/platform/fs/atomic_file.h"

using namespace hv::install_count;
namespace fs = std::filesystem;

namespace {

// The folder lives as long as the object, so every start within one test sees the state left by
// the start before it.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/hv-install-count-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// The counter endpoint as the program sees it: records each request and
// answers with a fixed status.
class FakeCounter {
 public:
  struct Seen {
    std::string head, body;
  };

  // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname then reads
  // back. The thread starts last, when the socket is listening and all the members it uses are
  // set.
  explicit FakeCounter(int status) : status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the socket is closed, since it may still be polling that
  // descriptor.
  ~FakeCounter() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/install"; }
  // Returns a copy, so the caller can go through it without holding the lock.
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop look at `stop_` again when nobody connects; a poll without a
      // limit would hang the join in the destructor.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string in;
      char buf[4096];
      size_t need = std::string::npos;
      // `need` stays npos until the blank line after the headers has arrived; from then on it is
      // the full size of the request. Headers and body may come in separate reads, so one recv is
      // not enough.
      while (need == std::string::npos || in.size() < need) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        size_t end = in.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          size_t length = 0;
          std::string lower = in.substr(0, end);
          for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          // The search text is 17 characters long, so the number starts at `at + 17`; stoul skips
          // the space before it. Without this header the length stays 0 and the request ends with
          // its headers.
          if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
            length = std::stoul(lower.substr(at + 17));
          // Counts the headers, the 4 bytes of the blank line and the body. For
          // {"platform":"linux"} that is `end` + 4 + 20.
          need = end + 4 + length;
        }
      }
      size_t end = in.find("\r\n\r\n");
      {
        std::lock_guard lk(mu_);
        // Recorded before the reply is sent, so a client that has its answer is already in the
        // list when the test looks.
        seen_.push_back({in.substr(0, end), end == std::string::npos ? "" : in.substr(end + 4)});
      }
      std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int status_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// A loopback port with nothing listening.
std::string dead_url() {
  // The socket is bound to learn a free port but never listens, and it is closed again, so a
  // connection to that port is refused at once.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api/install";
}

std::string state(const fs::path& dir) {
  std::string s;
  if (hv::fs::read_file(dir / "install-count", s)) return "<none>";
  return s;
}

// One program start: the report runs on its own thread, as on the runtime,
// and the start waits for it only so that the test can look.
std::string start(const fs::path& dir, const std::string& url) {
  Options o;
  o.endpoint = url;
  std::vector<std::thread> jobs;
  ::testing::internal::CaptureStderr();
  // The callback stands in for the runtime's way of starting a job. If no report is due it isn't
  // called, `jobs` stays empty and the join loop does nothing.
  install_count_start(dir, "1.52.0", o, [&](std::function<void()> job) { jobs.emplace_back(std::move(job)); });
  // Joined before the captured text is fetched, so the job's own log line is in it.
  for (auto& j : jobs) j.join();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(InstallCount, OneReportAcrossStartsAndARetryAfterTransportFailure) {
  TempDir d;
  // The endpoint is unreachable at the first two starts.
  const std::string dead = dead_url();
  for (int i = 0; i < 2; ++i) {
    std::string log = start(d.path, dead);
    EXPECT_TRUE(log.starts_with("[install-count] not reported, will retry next start: ")) << log;
    // One newline means one log line for each failed start.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_EQ(state(d.path), "pending");
  }
  FakeCounter counter(200);
  EXPECT_EQ(start(d.path, counter.url()), "");
  EXPECT_EQ(state(d.path), "done");
  // This start finds `done` and sends nothing, which is why the list below holds one request and
  // not two.
  EXPECT_EQ(start(d.path, counter.url()), "");
  auto seen = counter.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].head.starts_with("POST /api/install HTTP/1.1\r\n")) << seen[0].head;
  EXPECT_NE(seen[0].head.find("\r\nUser-Agent: Halvane/1.52.0\r\n"), std::string::npos);
  EXPECT_NE(seen[0].head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(seen[0].body, R"({"platform":"linux"})");
  // Nothing else that could tell one machine from another.
  std::string head = seen[0].head.substr(seen[0].head.find("\r\n") + 2) + "\r\n";
  // Goes through the headers line by line, with the request line already cut off. The added line
  // end closes the last header, so each search for `nl` succeeds.
  for (size_t at = 0; at < head.size();) {
    size_t nl = head.find("\r\n", at);
    std::string name = head.substr(at, head.find(':', at) - at);
    EXPECT_TRUE(name == "Host" || name == "User-Agent" || name == "Content-Type" || name == "Content-Length" ||
                name == "Accept")
        << name;
    at = nl + 2;
  }
}

TEST(InstallCount, FreshFolderReportsOnceEvenOnAnErrorStatus) {
  TempDir d;
  // A 500 still proves that the request arrived, so it counts as reported and isn't repeated.
  FakeCounter counter(500);
  start(d.path, counter.url());
  EXPECT_EQ(state(d.path), "done");
  start(d.path, counter.url());
  EXPECT_EQ(counter.seen().size(), 1u);
}

TEST(InstallCount, StatesThatNeverReport) {
  FakeCounter counter(200);
  {
    // An existing player configuration: an earlier installation.
    TempDir d;
    // The file is empty: its presence is enough, not its content.
    std::ofstream(d.path / "mpv.conf") << "";
    start(d.path, counter.url());
    EXPECT_EQ(state(d.path), "done");
    // With the configuration gone, the saved `done` alone has to hold back the report.
    fs::remove(d.path / "mpv.conf");
    start(d.path, counter.url());
  }
  {
    TempDir d;
    // Space around the word is accepted, and the file is left exactly as it was found.
    std::ofstream(d.path / "install-count") << " done\n";
    start(d.path, counter.url());
    EXPECT_EQ(state(d.path), " done\n");
  }
  {
    // A state that cannot be kept: no report at every start.
    TempDir d;
    // A folder under the state file's name can be neither read nor replaced as a file, even when
    // the test runs as root.
    fs::create_directory(d.path / "install-count");
    start(d.path, counter.url());
    start(d.path, counter.url());
  }
  // Without a folder there is nowhere to keep the state, so the job must not even be handed over.
  install_count_start(std::nullopt, "1.52.0", {}, [](std::function<void()>) { FAIL() << "spawned"; });
  // One counter serves all the cases above, so a single stray report from any of them shows here.
  EXPECT_EQ(counter.seen().size(), 0u);
}

TEST(InstallCount, EndpointSetting) {
  ::unsetenv("HV_INSTALL_COUNT_URL");
  EXPECT_EQ(Options::from_environment().endpoint, kDefaultEndpoint);
  ::setenv("HV_INSTALL_COUNT_URL", "http://127.0.0.1:1/api/install", 1);
  EXPECT_EQ(Options::from_environment().endpoint, "http://127.0.0.1:1/api/install");
  ::unsetenv("HV_INSTALL_COUNT_URL");
}
