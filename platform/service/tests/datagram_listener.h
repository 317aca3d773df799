#pragma once
// A Unix datagram socket bound in a fresh temporary folder, standing for the service manager's
// notification socket or the syslog socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

class DatagramListener {
 public:
  DatagramListener() {
    char pattern[] = "/tmp/kv-dgram-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    path_ = folder_ + "/sock";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~DatagramListener() {
    ::close(fd_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  const std::string& path() const { return path_; }

  // Next datagram, or "" when none arrives within `timeoutMs`.
  std::string Receive(int timeoutMs = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return {};
    char buffer[4096];
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
  }

 private:
  std::string folder_;
  std::string path_;
  int fd_ = -1;
};
