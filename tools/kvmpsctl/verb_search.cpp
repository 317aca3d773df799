// kvmpsctl search PREFIX: probes one /24 network, host numbers 2 to 254 as the agent's own search does,
// with a progress bar on standard error and a table of the printers that answered on standard output.
// Probes run a few at a time so a sweep of silent addresses takes seconds, not minutes.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/include/snmp/SNMPException.h"
#include "common/network_printer/network_printer_info.h"
#include "common/network_printer/search_list.h"
#include "log/debug_log.h"
#include "tools/kvmpsctl/verbs.h"

namespace {

constexpr long long kDefaultParallel = 16;
constexpr long long kMaxParallel = 64;

// "a.b.c", "a.b.c.", "a.b.c.d" or "a.b.c.0/24": the three network bytes, or empty when not one of those.
std::string NetworkPrefix(const std::string& text) {
  std::string body = text;
  if (body.size() > 3 && body.compare(body.size() - 3, 3, "/24") == 0) body.resize(body.size() - 3);
  if (!body.empty() && body.back() == '.') body.pop_back();
  std::vector<int> parts;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t dot = body.find('.', start);
    if (dot == std::string::npos) dot = body.size();
    const std::string piece = body.substr(start, dot - start);
    if (piece.empty() || piece.size() > 3 || piece.find_first_not_of("0123456789") != std::string::npos) return {};
    const int value = std::stoi(piece);
    if (value > 255) return {};
    parts.push_back(value);
    start = dot + 1;
  }
  if (parts.size() != 3 && parts.size() != 4) return {};
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

// One line of progress, redrawn in place on a terminal and printed every 10% otherwise.
class ProgressBar {
 public:
  explicit ProgressBar(std::size_t total) : total_(total), tty_(isatty(STDERR_FILENO) == 1) {}
  void Step(std::size_t done, std::size_t found) {
    std::lock_guard<std::mutex> hold(lock_);
    constexpr int kWidth = 40;
    const int filled = total_ == 0 ? kWidth : static_cast<int>(done * kWidth / total_);
    const int percent = total_ == 0 ? 100 : static_cast<int>(done * 100 / total_);
    if (!tty_ && percent / 10 == lastTenth_ && done != total_) return;
    lastTenth_ = percent / 10;
    std::fprintf(stderr, "%s[%.*s%*s] %3d%% %zu/%zu, %zu found%s", tty_ ? "\r" : "", filled,
                 "########################################", kWidth - filled, "", percent, done, total_, found,
                 tty_ && done != total_ ? "" : "\n");
    std::fflush(stderr);
  }

 private:
  std::mutex lock_;
  std::size_t total_;
  bool tty_;
  int lastTenth_ = -1;
};

}  // namespace

int RunSearchVerb(const std::vector<std::string>& argsIn, const ToolOptions&) {
  std::vector<std::string> args = argsIn;
  long long timeout = kSearchTimeout;
  long long parallel = kDefaultParallel;
  // The probes' own debug lines would tear the progress bar apart; --verbose keeps them.
  const auto verbose = std::find(args.begin(), args.end(), "--verbose");
  if (verbose != args.end()) {
    args.erase(verbose);
  } else {
    SetDebugLogSwitch(0);
  }
  if (!TakeNumberOption(args, "--timeout", timeout) || !TakeNumberOption(args, "--parallel", parallel)) {
    return kExitUsage;
  }
  const std::string prefix = args.size() == 1 ? NetworkPrefix(args[0]) : std::string();
  if (prefix.empty() || timeout == 0 || parallel == 0 || parallel > kMaxParallel) {
    std::fprintf(stderr, "usage: kvmpsctl search [--timeout MS] [--parallel N] [--verbose] PREFIX   (PREFIX like 192.168.1)\n");
    return kExitUsage;
  }

  std::vector<std::string> addresses;
  BuildSearchList(prefix + ".1", {}, addresses);
  std::vector<PrinterInfo> results(addresses.size(), MakePrinterInfo());
  std::vector<char> answered(addresses.size(), 0);
  std::fprintf(stderr, "searching %s.2-254 (%zu addresses, %lld ms each, %lld at a time)\n", prefix.c_str(),
               addresses.size(), timeout, parallel);

  ProgressBar bar(addresses.size());
  std::atomic<std::size_t> next{0}, done{0}, found{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < addresses.size(); i = next++) {
      std::string lastError;
      try {
        if (FindPrinter(results[i], lastError, addresses[i], static_cast<uint32_t>(timeout)) == 1) {
          answered[i] = 1;
          ++found;
        }
      } catch (const SNMPException& error) {
        // One address the engine refuses must not end the sweep.
        std::fprintf(stderr, "\n%s: %s\n", addresses[i].c_str(), error.Text().c_str());
      }
      bar.Step(++done, found.load());
    }
  };
  std::vector<std::thread> workers;
  const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(parallel), addresses.size());
  for (std::size_t t = 0; t < count; ++t) workers.emplace_back(worker);
  for (std::thread& thread : workers) thread.join();

  if (found == 0) {
    std::fprintf(stderr, "no printer answered in %s.0/24\n", prefix.c_str());
    return kExitNoAnswer;
  }
  std::printf("%-15s %-4s %-16s %-40s %s\n", "address", "code", "maker", "model", "serial");
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (!answered[i]) continue;
    const PrinterInfo& r = results[i];
    std::printf("%-15s %-4u %-16s %-40s %s\n", addresses[i].c_str(), r.vendorCode, r.maker, r.model, r.serialNo);
  }
  return kExitOk;
}
