#ifndef VEKPLANE_TESTING_ONE_ANSWER_PEER_H_
#define VEKPLANE_TESTING_ONE_ANSWER_PEER_H_

// Test helper (header-only): a raw HTTP/1.1 peer on 127.0.0.1 that answers
// the first request it reads with 204 and keeps that connection open; every
// later request, on any connection, is read whole and then met with the
// socket shut, no answer. It stands for a keep-alive peer that drops a
// connection after the next request has reached it. Counts the requests it
// read. Its thread stops within a second of the destructor.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vekplane::testing {

class OneAnswerPeer {
 public:
  OneAnswerPeer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~OneAnswerPeer() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
  }

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The requests read so far, e.g. {"POST /hook", ...}.
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  // Waits up to 100 ms for fd to be readable; false on timeout or stop.
  bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return !stop_ && poll(&p, 1, 100) > 0;
  }

  void Run() {
    std::vector<int> open;
    while (!stop_) {
      if (!Readable(listen_fd_)) continue;
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      open.push_back(fd);
      Serve(fd);
    }
    for (int fd : open) close(fd);
  }

  // Reads requests off one connection until it is shut or stays idle for a
  // second (the client keeps idle connections for reuse).
  void Serve(int fd) {
    std::string buf;
    for (int idle = 0; idle < 10;) {
      size_t head_end = buf.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = buf.substr(0, head_end);
        size_t body = 0;
        if (size_t cl = head.find("Content-Length: "); cl != std::string::npos) {
          body = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
        }
        if (buf.size() >= head_end + 4 + body) {
          buf.erase(0, head_end + 4 + body);
          bool first;
          {
            std::lock_guard<std::mutex> lock(mu_);
            seen_.push_back(head.substr(0, head.find(" HTTP/")));
            first = seen_.size() == 1;
          }
          if (!first) {
            shutdown(fd, SHUT_RDWR);
            return;
          }
          const char answer[] = "HTTP/1.1 204 No Content\r\n\r\n";
          if (send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL) < 0) return;
          continue;
        }
      }
      if (!Readable(fd)) {
        if (stop_) return;
        ++idle;
        continue;
      }
      char chunk[4096];
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
      idle = 0;
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> seen_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace vekplane::testing

#endif  // VEKPLANE_TESTING_ONE_ANSWER_PEER_H_
