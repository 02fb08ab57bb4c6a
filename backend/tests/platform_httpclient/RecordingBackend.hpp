#pragma once
// A backend on loopback, in the test process, that records the raw bytes of every request it
// receives (and on which connection) and answers each by a script chosen by the request's path:
// exact answer bytes, sent whole or in pieces, after a delay, or cut off by a close or a reset.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testpeer {

struct Reply {
  std::vector<std::string> pieces;  // written one after the other
  std::chrono::milliseconds delay{0};  // before the first piece
  enum End { Keep, Close, Reset } end = Keep;
};

struct Received {
  int connection = 0;  // accepted connections counted from 0
  std::string bytes;   // the request, head and body, as it arrived
};

class RecordingBackend {
 public:
  using Script = std::function<Reply(const std::string& target)>;

  explicit RecordingBackend(Script script) : script_(std::move(script)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_, 128);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~RecordingBackend() {
    stop_ = true;
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& t : workers_) t.join();
    for (int fd : open_) ::close(fd);
    ::close(listen_);
  }
  RecordingBackend(const RecordingBackend&) = delete;
  RecordingBackend& operator=(const RecordingBackend&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Received> Take() {
    std::lock_guard lock(mu_);
    auto out = std::move(received_);
    received_.clear();
    return out;
  }
  // Connections the backend still holds open (closed by neither side yet).
  int Open() {
    std::lock_guard lock(mu_);
    return open_count_;
  }
  // Forgets the connections counted so far (they are numbered from 0 again).
  void ResetCount() {
    std::lock_guard lock(mu_);
    accepted_base_ = accepted_;
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      const int id = accepted_++;
      ++open_count_;
      open_.push_back(fd);
      workers_.emplace_back([this, fd, id] { serve(fd, id); });
    }
  }

  void serve(int fd, int id) {
    std::string in;
    char buf[16384];
    bool alive = true;
    while (alive && !stop_) {
      // One request: its head, then Content-Length bytes of body.
      std::size_t headEnd;
      while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
        if (!readSome(fd, in, buf, sizeof buf)) return finished(fd);
      }
      std::size_t length = 0;
      std::size_t cl = in.find("Content-Length: ");
      if (cl != std::string::npos && cl < headEnd) length = std::stoul(in.substr(cl + 16));
      while (in.size() < headEnd + 4 + length) {
        if (!readSome(fd, in, buf, sizeof buf)) return finished(fd);
      }
      std::string request = in.substr(0, headEnd + 4 + length);
      in.erase(0, request.size());
      std::size_t sp1 = request.find(' ');
      std::string target = request.substr(sp1 + 1, request.find(' ', sp1 + 1) - sp1 - 1);
      {
        std::lock_guard lock(mu_);
        received_.push_back(Received{id - accepted_base_, request});
      }
      Reply r = script_(target);
      if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
      for (const auto& piece : r.pieces) {
        if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) break;
        if (r.pieces.size() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (r.end == Reply::Reset) {
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      alive = r.end == Reply::Keep;
    }
    finished(fd);
  }

  bool readSome(int fd, std::string& in, char* buf, std::size_t size) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(fd, buf, size);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  }

  void finished(int fd) {
    std::lock_guard lock(mu_);
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (*it == fd) {
        open_.erase(it);
        --open_count_;
        ::close(fd);
        return;
      }
    }
  }

  Script script_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
  int open_count_ = 0;
  int accepted_ = 0;
  int accepted_base_ = 0;
  std::vector<Received> received_;
};

}  // namespace testpeer
