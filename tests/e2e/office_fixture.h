#pragma once
// A whole office on loopback for end-to-end tests of the agent: recorded printers served on
// 127.0.0.x:161 (each test binary runs in a network namespace of its own), the local management server,
// an agent folder with its settings file, and the agent service itself driven by a virtual timeline.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

#include "common/printer/printer_info.h"
#include "log/debug_log.h"
#include "server/codec/encodings.h"
#include "platform/service/testing/virtual_timeline.h"
#include "service/mps_service.h"
#include "tools/mgmt-server/mgmt_server.h"
#include "tools/snmp-responder/snmprec_responder.h"

// Ten printers of the nine vendors whose recordings carry a whole plan (the Lexmark and Dell
// recordings are too small to be collected), HP twice: the fleet of the office tests and benchmarks.
extern const std::vector<std::string> kTenVendors;
// `printers` printers: the ten vendors over and over.
std::vector<std::string> VendorFleet(std::size_t printers);

// What /proc tells of a process: resident memory (with its private and file-mapped parts), peak,
// threads, open descriptors, and user plus system CPU time.
struct ProcessSample {
  long rssKb = 0;
  long anonKb = 0;  // private memory of the process
  long fileKb = 0;  // mapped files: the executable and its shared libraries
  long peakKb = 0;
  long threads = 0;
  long fds = 0;
  double cpuMs = 0;
};
ProcessSample SampleProcess(pid_t pid);

// Moves the calling process into a network namespace of its own with only loopback up, so that
// nothing it sends leaves the machine (needs root). False with the reason in `why`.
bool EnterPrivateNetwork(std::string& why);

// Keeps every debug line of the process as one text searched by substring, and mirrors it to standard
// error when KV_E2E_LOG is set (the unit tests' CapturedLog keeps one entry a write instead).
class OfficeLog : public DebugOutput {
 public:
  void Write(const char* text, std::size_t length) override;
  std::string Text() const;
  // Lines that contain `needle`, in order.
  std::vector<std::string> Lines(const std::string& needle) const;
  std::size_t Count(const std::string& needle) const;
  void Clear();

 private:
  mutable std::mutex lock_;
  std::string text_;
};

// One served printer: its recording text and where it answers.
struct OfficePrinter {
  std::string name;     // file name without .snmprec
  std::string text;     // the recording as served now
  std::string address;  // 127.0.0.x
  std::string serial;   // as collected and registered
  std::unique_ptr<SnmprecResponder> responder;
};

class Office {
 public:
  Office();
  ~Office();

  // Serves the recordings (file names under testdata/snmprec) at 127.0.0.2, .3, ... and starts the
  // management server. False with a message when something cannot bind.
  bool Open(const std::vector<std::string>& recordings, std::string& error);

  // (Re)serves printer i with `text` at `address` (empty: where it is).
  bool Serve(std::size_t i, const std::string& text, const std::string& address = "");
  void Silence(std::size_t i);  // stops answering at all

  // The settings file; extra lines go into section AGENT. The server port is the local server's unless
  // `port` is given.
  void WriteSettings(const std::string& extraAgentLines = "", int port = -1);
  // Collects every printer once, as the status pass will, and registers it in section PRINTERS with
  // the collected serial. Returns how many were registered.
  int RegisterAll(std::string& failures);
  // Open, WriteSettings and RegisterAll in one: the printers registered, or -1 when the office cannot
  // open. `error` says why, or which printers failed to register. `port` as for WriteSettings.
  int OpenRegistered(const std::vector<std::string>& recordings, std::string& error, int port = -1);

  // The agent service on the virtual timeline: created, started (OnStart) and, in the destructor,
  // stopped. The search sweeps only `searchAddresses` (the fleet's addresses unless set).
  void StartAgent();
  void StopAgent();
  void AdvanceTo(uint64_t ms) { timeline.AdvanceTo(ms); }
  uint64_t Now() const { return timeline.NowMs(); }

  // Status uploads recorded by the server: the decrypted JSON document of each.
  std::vector<std::string> UploadedDocuments() const;
  // How many uploads carry "sn":"serial".
  std::size_t UploadsOf(const std::string& serial) const;
  std::vector<RecordedRequest> RequestsTo(const std::string& path) const;

  std::string ReadSettingsFile() const;
  std::string PrintersSection() const;

  std::string folder;  // the agent's folder
  std::string iniPath;
  MgmtServer server;
  std::vector<OfficePrinter> printers;
  std::vector<std::string> searchAddresses;
  VirtualTimeline timeline{1000};
  std::unique_ptr<CMpsService> agent;
  OfficeLog log;

 private:
  bool agentStarted_ = false;
  bool timelineInstalled_ = false;
};

// A loopback TCP port that nothing listens on (bound, read back and closed).
uint16_t UnusedTcpPort();

// Recording text with the value of one OID replaced (the line is added when the OID is missing).
std::string WithValue(const std::string& recording, const std::string& oid, const std::string& typeAndValue);
// Reads a whole file; empty when it cannot be read.
std::string ReadFileText(const std::string& path);
std::string RecordingPath(const std::string& name);

// Virtual times of the status thread's working passes: the first at 120 s after the start (plus the
// thread's start), then every 120 s.
inline constexpr uint64_t kStart = 1000;
inline uint64_t WorkingPass(int n) { return kStart + 120000ull * static_cast<uint64_t>(n) + 1000; }
