/*
 * Accepts connections on a port the kernel picks and gives each its own thread, which parses
 * requests, records them and passes them to the handler with a Conn to answer through. One mutex
 * guards the recorded requests, the socket list and the worker list. A connection serves requests
 * in turn until the peer hangs up, the handler calls close_after() or the server is destroyed.
 * Sockets stay open as numbers until the destructor has joined the workers, so only it closes
 * those handed to a worker.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for client tests: one thread per
// connection, keep-alive, a handler that writes raw bytes as it likes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hv::test {

struct HttpRequest {
  std::string method, target;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  int connection = 0;  // 1-based number of the connection it came on

  std::size_t count(const std::string& lower_name) const { return headers.count(lower_name); }
  // Gives "" for a missing header as for an empty one; count() tells them apart.
  std::string get(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  bool write(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // peer that hung up into a false result instead of a SIGPIPE that would kill the test
      // process.
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Each line in `extra_headers` must end in "\r\n" itself, as in "ETag: x\r\n"; the "\r\n" after
  // them is the blank line that ends the head.
  void respond(int status, const std::string& body, const std::string& extra_headers = "") {
    write("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n" + extra_headers + "\r\n" + body);
  }
  // Takes effect when the handler returns; until then it can go on writing.
  void close_after() { close_ = true; }
  // Waits until the peer closes the connection (or the server stops).
  // True once the client hung up, false when `limit` passed first.
  bool wait_closed(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    char tmp[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      // Bytes that arrive are read and dropped, and the wait goes on; only end of stream or an
      // error counts as closed. The 100 ms poll lets the deadline be checked on a silent
      // connection.
      if (::poll(&p, 1, 100) > 0 && ::recv(fd_, tmp, sizeof tmp, 0) <= 0) return true;
    }
    return false;
  }
  bool closing() const { return close_; }

 private:
  int fd_;
  bool close_ = false;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(const HttpRequest&, Conn&)>;

  // The handler runs on the connection threads, several at once when clients connect in parallel,
  // so state it shares needs its own locking.
  explicit LoopbackServer(Handler h) : handler_(std::move(h)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 64);
    // Port 0 let the kernel choose, so the real number has to be read back.
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started in the body, when all members exist: the thread uses mu_ and the lists, which are
    // declared after acceptor_.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Once the acceptor has ended, no socket or worker can be added, so the loops below see
    // complete lists.
    acceptor_.join();
    ::close(listen_fd_);
    {
      std::lock_guard lk(mu_);
      // Wakes workers blocked in recv().
      for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without mu_, which a worker may still need to record a request. A handler that waits
    // on something other than its socket must watch stopping(), or this join does not end.
    for (auto& t : workers_) t.join();
    for (int fd : conn_fds_) ::close(fd);
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int accepted() const { return accepted_.load(); }
  std::vector<HttpRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  bool stopping() const { return stopping_; }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      // Accepted while the server was stopping: not in conn_fds_, so it is closed here.
      if (stopping_) {
        ::close(fd);
        return;
      }
      int n = ++accepted_;
      std::lock_guard lk(mu_);
      conn_fds_.push_back(fd);
      workers_.emplace_back([this, fd, n] { serve(fd, n); });
    }
  }

  void serve(int fd, int conn_no) {
    std::string buf;
    char tmp[16384];
    Conn conn(fd);
    for (;;) {
      std::size_t end;
      // Looks in `buf` before reading, since the last read may already have brought in the next
      // request.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) goto done;
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      HttpRequest req;
      req.connection = conn_no;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      std::size_t pos = head.find("\r\n");
      std::string first = head.substr(0, pos);
      // First and last space: "GET /a HTTP/1.1" gives 3 and 6, so the target is the 2 characters
      // from 4, "/a".
      auto sp1 = first.find(' '), sp2 = first.rfind(' ');
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      // `pos` stands on the "\r\n" before the next header line, hence the + 2. The last line has
      // none after it, so `next` is npos, the line runs to the end of the head and the loop stops.
      while (pos != std::string::npos && pos < head.size()) {
        std::size_t next = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        pos = next;
        auto c = line.find(':');
        if (c == std::string::npos) continue;
        std::string name = line.substr(0, c);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = line.substr(c + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers.emplace(name, value);
      }
      // Only Content-Length gives the body's size; without it the body is empty and any further
      // bytes count as the next request.
      std::size_t clen = req.count("content-length") ? std::stoul(req.get("content-length")) : 0;
      while (buf.size() < clen) {
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) goto done;
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      req.body = buf.substr(0, clen);
      buf.erase(0, clen);
      {
        std::lock_guard lk(mu_);
        // Recorded before the handler answers, so a test that has its response finds the request
        // in requests().
        requests_.push_back(req);
      }
      handler_(req, conn);
      if (conn.closing()) break;
    }
  done:
    // Closed by the destructor: closing here could let a new connection
    // reuse the number before the destructor's shutdown() reaches it.
    ::shutdown(fd, SHUT_RDWR);
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> conn_fds_;
  std::vector<std::thread> workers_;
  std::vector<HttpRequest> requests_;
};

// A port nobody listens on right now, for tools that need a number up front.
inline int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Each try uses a new socket. The connection that succeeds is closed at once, and a LoopbackServer
// counts it in accepted(). A limit of zero returns false without trying.
inline bool wait_for_port(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace hv::test
