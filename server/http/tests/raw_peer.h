#pragma once
// A TCP peer on loopback for the HTTP tests: accepts one connection, reads one request (head and
// Content-Length body) and answers with scripted bytes, piece by piece, each piece optionally after a
// pause; then closes, or holds the connection until the peer is destroyed. It stands for the servers
// and proxies that answer wrongly, slowly or not at all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class RawPeer {
 public:
  struct Script {
    std::vector<std::string> pieces;  // sent in order, each with one send
    int pauseMs = 0;                  // before every piece but the first
    bool hold = false;                // keep the connection open after the last piece
  };

  // `address` is "127.0.0.1" or "::1"; `port` 0 takes a free one.
  explicit RawPeer(Script script, const char* address = "127.0.0.1", uint16_t port = 0)
      : script_(std::move(script)) {
    const bool v6 = std::string(address).find(':') != std::string::npos;
    listenFd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return;
    const int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      if (::inet_pton(AF_INET6, address, &a->sin6_addr) != 1) return;
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      if (::inet_pton(AF_INET, address, &a->sin_addr) != 1) return;
      length = sizeof *a;
    }
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(listenFd_, 4) != 0) {
      return;
    }
    length = sizeof storage;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&storage), &length);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~RawPeer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);  // wakes a pending accept
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // The request as received (empty when none came), once the peer has read it or given up.
  std::string Request() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [this] { return requestDone_ || stop_; });
    return request_;
  }

 private:
  void Serve() {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string request = ReadRequest(fd);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      request_ = std::move(request);
      requestDone_ = true;
    }
    changed_.notify_all();
    for (size_t i = 0; i < script_.pieces.size(); ++i) {
      if (i > 0 && script_.pauseMs > 0 && Wait(std::chrono::milliseconds(script_.pauseMs))) break;
      const std::string& piece = script_.pieces[i];
      if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
    }
    if (script_.hold) Wait(std::chrono::seconds(30));
    ::close(fd);
  }

  // True when the peer is being stopped.
  bool Wait(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, time, [this] { return stop_; });
  }

  static std::string ReadRequest(int fd) {
    std::string data;
    char block[4096];
    size_t want = std::string::npos;
    while (data.size() < (1u << 20) && (want == std::string::npos || data.size() < want)) {
      const ssize_t n = ::recv(fd, block, sizeof block, 0);
      if (n <= 0) break;
      data.append(block, static_cast<size_t>(n));
      const size_t end = data.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        const size_t at = data.find("Content-Length: ");
        want = end + 4 + (at != std::string::npos && at < end ? std::strtoul(data.c_str() + at + 16, nullptr, 10) : 0);
      }
    }
    return data;
  }

  Script script_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool requestDone_ = false;
  std::string request_;
};
