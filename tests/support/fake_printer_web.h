#pragma once
// A printer's web server for tests (header only; the test links cpp-httplib): serves the documents it
// was given as XML, 404 for everything else, and remembers which paths were asked for.
#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"

inline constexpr char kLedmConfigPath[] = "/DevMgmt/ProductConfigDyn.xml";
inline constexpr char kLedmStatusPath[] = "/DevMgmt/ProductStatusDyn.xml";
inline constexpr char kLedmUsagePath[] = "/DevMgmt/ProductUsageDyn.xml";

#ifdef KV_TESTDATA_DIR
// The three recorded documents of one printer (file names "<prefix>-ProductConfigDyn.xml" and so on).
inline std::map<std::string, std::string> LedmDocuments(const std::string& prefix) {
  return {{kLedmConfigPath, ReadLedmSample(prefix + "-ProductConfigDyn.xml")},
          {kLedmStatusPath, ReadLedmSample(prefix + "-ProductStatusDyn.xml")},
          {kLedmUsagePath, ReadLedmSample(prefix + "-ProductUsageDyn.xml")}};
}
#endif

class FakePrinterWeb {
 public:
  // Port 0 takes a free loopback port; a fixed address and port (80) suit a private network namespace.
  explicit FakePrinterWeb(std::map<std::string, std::string> documents, const std::string& address = "127.0.0.1",
                          int port = 0)
      : documents_(std::move(documents)), address_(address) {
    server_.Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requested_.push_back(request.path);
      }
      const auto found = documents_.find(request.path);
      if (found == documents_.end()) {
        response.status = 404;
        response.set_content("<html><body>Not Found</body></html>", "text/html");
        return;
      }
      response.set_content(found->second, "text/xml");
    });
    if (port == 0) {
      port_ = server_.bind_to_any_port(address_);
    } else if (server_.bind_to_port(address_, port)) {
      port_ = port;
    }
    // The socket already listens after the bind; early connections wait in its backlog.
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakePrinterWeb() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  FakePrinterWeb(const FakePrinterWeb&) = delete;
  FakePrinterWeb& operator=(const FakePrinterWeb&) = delete;

  bool bound() const { return port_ > 0; }
  // What a record's ipAddress holds for this printer.
  std::string Address() const { return address_ + ":" + std::to_string(port_); }
  std::vector<std::string> Requested() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requested_;
  }

 private:
  std::map<std::string, std::string> documents_;
  std::string address_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requested_;
};
