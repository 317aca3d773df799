#pragma once
// Helpers shared by the tests: the debug log and the log-viewer trace caught while an object lives,
// scratch folders, whole-file reads and writes, loopback helpers and a tick source the test sets.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "log/debug_log.h"
#include "platform/clock/tick_clock.h"

// Collects every debug-log write (one entry a write) for the life of the object.
class CapturedLog final : public DebugOutput {
 public:
  CapturedLog();
  ~CapturedLog() override;
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  void Write(const char* text, std::size_t length) override;
  std::vector<std::string> Lines();
  std::string Text();  // all writes joined in order
  bool Has(const std::string& part);
  std::size_t CountStartingWith(const std::string& prefix);
  void Clear();

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct TraceLine {
  int level = -1;
  std::string message;  // UTF-8
};

// Stands for the log-viewer window while it lives: a listener on a private abstract socket.
class CapturedViewerTrace {
 public:
  CapturedViewerTrace();
  ~CapturedViewerTrace();
  CapturedViewerTrace(const CapturedViewerTrace&) = delete;
  CapturedViewerTrace& operator=(const CapturedViewerTrace&) = delete;

  bool bound() const { return bound_; }
  // Every record received so far, in order (records are sent synchronously, so they are queued already).
  std::vector<TraceLine> Lines();
  std::vector<std::string> Messages();

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
  std::vector<TraceLine> lines_;
};

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Installs itself as the tick source while it lives; the test moves the time.
class FakeTicks final : public TickSource {
 public:
  explicit FakeTicks(uint32_t start);
  ~FakeTicks() override;
  uint32_t Now() override { return now_; }
  void Set(uint32_t now) { now_ = now; }
  void Advance(uint32_t ms) { now_ += ms; }

 private:
  uint32_t now_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

#ifdef KV_TESTDATA_DIR
// A recorded LEDM document of the shared test data, by file name.
inline std::string ReadLedmSample(const std::string& name) {
  return ReadFile(std::string(KV_TESTDATA_DIR) + "/ledm/" + name);
}
#endif

// A loopback TCP port on which nothing listens: bound, never listened, closed.
uint16_t RefusingPort();

// Unsets the proxy variables so that HTTP clients go straight to loopback.
void ClearProxyEnvironment();
