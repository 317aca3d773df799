/*
 * Sets up and tears down the simulated office the end-to-end tests run against. Open serves the
 * recordings through one responder a printer and starts the management server, WriteSettings
 * creates the ini file, RegisterAll collects each printer over SNMP and adds it there, and
 * StartAgent runs the service on that file. The order matters, because WriteSettings truncates the
 * file and so drops printers registered earlier. Uploads are then read back from the server's
 * recorded requests and matched by the serial RegisterAll stored. The free functions supply
 * process samples, a private network namespace, a spare port and edited recordings.
 */
#include "tests/e2e/office_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/include/snmp/SNMPManager.h"
#include "common/network_printer/network_printer_info.h"
#include "common/network_printer/oid_tables.h"
#include "config/printers/registered_printers.h"
#include "server/codec/payload_key.h"

const std::vector<std::string> kTenVendors = {
    "hp-color-laserjet-m452nw", "xerox-altalink-c8045", "samsung-m4080fx",       "canon-lbp6670",
    "kyocera-fs-1028mfp",       "epson-wf-c5790",       "ricoh-aficio-mp-c3002", "konica-minolta-bizhub-c3110",
    "hp-color-laserjet-pro-m252dw", "oki-mc873",
};

std::vector<std::string> VendorFleet(std::size_t printers) {
  std::vector<std::string> fleet;
  // The index wraps round the vendor list: with ten vendors, a fleet of 12 ends with entries 0 and
  // 1 again.
  for (std::size_t i = 0; i < printers; ++i) fleet.push_back(kTenVendors[i % kTenVendors.size()]);
  return fleet;
}

// Reads /proc text files, so a process that is already gone leaves the fields at their zero
// defaults instead of raising an error.
ProcessSample SampleProcess(pid_t pid) {
  ProcessSample sample;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    // rfind with position 0 tests for a prefix only. stol skips the blanks after the colon and
    // stops at the unit, so "VmRSS:   5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) sample.rssKb = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) sample.peakKb = std::stol(line.substr(6));
    if (line.rfind("RssAnon:", 0) == 0) sample.anonKb = std::stol(line.substr(8));
    if (line.rfind("RssFile:", 0) == 0) sample.fileKb = std::stol(line.substr(8));
    if (line.rfind("Threads:", 0) == 0) sample.threads = std::stol(line.substr(8));
  }
  std::ifstream statFile(proc + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold blanks or ')', so fields are
  // counted from the last ')'. Two characters further on is the state, which is field 3.
  const std::size_t close = stat.rfind(')');
  if (close != std::string::npos && close + 2 <= stat.size()) {
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // i is the field number as proc numbers them, starting at 3 because pid and name were cut off;
    // 14 and 15 are user and system time in clock ticks.
    for (int i = 3; i <= 15 && (fields >> field); ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    // Ticks become milliseconds: at 100 ticks a second, 250 ticks are 2500 ms.
    sample.cpuMs = static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  if (DIR* dir = opendir((proc + "/fd").c_str())) {
    while (dirent* entry = readdir(dir)) sample.fds += entry->d_name[0] != '.';
    closedir(dir);
  }
  return sample;
}

bool EnterPrivateNetwork(std::string& why) {
  // Threads started afterwards inherit the new namespace, while those already running stay in the
  // old one, so call this before starting any.
  if (::unshare(CLONE_NEWNET) != 0) {
    why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno) + " (run as root)";
    return false;
  }
  // A new namespace begins with lo down. The socket carries no traffic; it only gives the ioctl
  // calls a descriptor to work on.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  // The flags were read first so that IFF_UP is added to them; writing IFF_UP alone would clear
  // the others.
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (fd >= 0) ::close(fd);
  if (!up) why = "cannot bring loopback up";
  return up;
}

void OfficeLog::Write(const char* text, std::size_t length) {
  // KV_E2E_LOG=1 mirrors the agent's log to standard error while a test is being looked into.
  static const bool mirror = getenv("KV_E2E_LOG") != nullptr;
  if (mirror) (void)!write(STDERR_FILENO, text, length);
  std::lock_guard<std::mutex> hold(lock_);
  text_.append(text, length);
  // Ends each write with a newline so that two writes never share a line in Lines; an empty write
  // leaves a blank line.
  if (length == 0 || text[length - 1] != '\n') text_.push_back('\n');
}

std::string OfficeLog::Text() const {
  std::lock_guard<std::mutex> hold(lock_);
  return text_;
}

std::vector<std::string> OfficeLog::Lines(const std::string& needle) const {
  std::vector<std::string> lines;
  // Text takes the lock and returns a copy, so the search runs unlocked. Holding lock_ here as
  // well would deadlock, as the mutex is not recursive.
  std::istringstream in(Text());
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

std::size_t OfficeLog::Count(const std::string& needle) const { return Lines(needle).size(); }

void OfficeLog::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  text_.clear();
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string RecordingPath(const std::string& name) {
  return std::string(KV_TESTDATA_DIR) + "/snmprec/" + name + ".snmprec";
}

std::string WithValue(const std::string& recording, const std::string& oid, const std::string& typeAndValue) {
  std::istringstream in(recording);
  std::string out;
  bool replaced = false;
  for (std::string line; std::getline(in, line);) {
    // The "|" is part of the comparison, so 1.3.6.1.2.1.1 does not match a line for
    // 1.3.6.1.2.1.1.5.
    if (line.compare(0, oid.size() + 1, oid + "|") == 0) {
      // Only the first line of the OID is kept, with the new value; further lines with the same
      // OID are dropped.
      if (replaced) continue;
      line = oid + "|" + typeAndValue;
      replaced = true;
    }
    out += line;
    out += '\n';
  }
  if (!replaced) out += oid + "|" + typeAndValue + "\n";
  return out;
}

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back. Nothing
// reserves it after the close, and 0 is returned when either call fails.
uint16_t UnusedTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

namespace {

// The OID the collection reads the serial number from, per vendor; null when it reads none.
const char* SerialOidOf(uint32_t vendorCode) {
  // Rows are picked by position, so reordering a table in oid_tables.h changes which OID gets the
  // test serial. A vendor left to the default keeps its recording unchanged in RegisterAll.
  switch (vendorCode) {
    case kVendorHp: return BaseOidTable[15].oid;
    case kVendorXerox:
    case kVendorSamsung:
    case kVendorKyocera:
    case kVendorRicoh:
    case kVendorSindoh:
    case kVendorLexmark: return BaseOidTable[3].oid;
    case kVendorCanon: return CanonOids[1].oid;
    case kVendorEpson: return EpsonOids[1].oid;
    case kVendorKonicaMinolta: return KonicaMinoltaOids[1].oid;
    default: return nullptr;
  }
}

MgmtServer::Options ServerOptions() {
  MgmtServer::Options options;
  // StartAgent hands the same key to CMpsService, so agent and server agree on the payloads.
  options.payloadKey = kTestPayloadKey;
  options.holdMs = 3000;
  return options;
}

}  // namespace

Office::Office() : server(ServerOptions()) {
  char pattern[] = "/tmp/kv-e2e.XXXXXX";
  const char* made = mkdtemp(pattern);
  folder = made ? made : "/tmp";
  iniPath = folder + "/kv_agent.ini";
  SetDebugOutput(&log);
}

// The agent stops first, while printers and server can still answer its last requests. The log is
// detached after them and before the member it points to is destroyed.
Office::~Office() {
  StopAgent();
  for (OfficePrinter& printer : printers) {
    if (printer.responder) printer.responder->Stop();
  }
  server.Stop();
  SetDebugOutput(nullptr);
  std::error_code ignored;
  // A folder left without write permission would keep its entries from being deleted. The
  // error_code overloads keep the destructor from throwing.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(folder, ignored);
}

bool Office::Open(const std::vector<std::string>& recordings, std::string& error) {
  SNMPManager::Instance().Startup();
  for (std::size_t i = 0; i < recordings.size(); ++i) {
    OfficePrinter printer;
    printer.name = recordings[i];
    printer.text = ReadFileText(RecordingPath(recordings[i]));
    if (printer.text.empty()) {
      error = "cannot read recording " + recordings[i];
      return false;
    }
    printer.address = "127.0.0." + std::to_string(i + 2);
    // Serve looks the printer up by index, so it has to be in the vector first.
    printers.push_back(std::move(printer));
    if (!Serve(i, printers[i].text)) {
      error = "cannot serve " + recordings[i] + " at " + printers[i].address;
      return false;
    }
    searchAddresses.push_back(printers[i].address);
  }
  if (!server.Start()) {
    error = "the management server cannot listen";
    return false;
  }
  return true;
}

bool Office::Serve(std::size_t i, const std::string& text, const std::string& address) {
  OfficePrinter& printer = printers.at(i);
  // The old responder must release the address before a new one can bind the same port.
  if (printer.responder) printer.responder->Stop();
  // Open passes the printer's own text here; assigning a string to itself leaves it intact.
  printer.text = text;
  // searchAddresses is not updated, so a test that moves a printer must change that list itself if
  // the search is to find it.
  if (!address.empty()) printer.address = address;
  printer.responder = std::make_unique<SnmprecResponder>(ParseSnmprecText(text));
  return printer.responder->Start(printer.address, 161);
}

// Text and address stay in the entry, so Serve with printers[i].text brings the printer back where
// it was.
void Office::Silence(std::size_t i) {
  OfficePrinter& printer = printers.at(i);
  if (printer.responder) printer.responder->Stop();
  printer.responder.reset();
}

void Office::WriteSettings(const std::string& extraAgentLines, int port) {
  std::ofstream out(iniPath, std::ios::trunc);
  out << "[AGENT]\n"
         "CPID=E2E01\n"
         "ID=tester\n"
         "PASS=746573746572\n"
         "CPNAME=E2E office\n"
         "CSID=7\n"
         "debug=1\n"
         "server_path=127.0.0.1\n"
         "server_port="
      << (port >= 0 ? port : server.Port())
      << "\n"
         "process_stop=1\n"
      << extraAgentLines << "\n[PRINTERS]\n";
}

int Office::OpenRegistered(const std::vector<std::string>& recordings, std::string& error, int port) {
  if (!Open(recordings, error)) return -1;
  WriteSettings("", port);
  return RegisterAll(error);
}

// A printer that fails is noted in failures and skipped, and the rest still register, so compare
// the count with the fleet size.
int Office::RegisterAll(std::string& failures) {
  RegisteredPrinterFile file;
  file.path = iniPath;
  int registered = 0;
  for (OfficePrinter& printer : printers) {
    PrinterInfo found = MakePrinterInfo();
    std::string lastError;
    if (FindPrinter(found, lastError, printer.address, 3000) != 1) {
      failures += printer.name + ": not identified (" + lastError + "); ";
      continue;
    }
    // Most recordings are anonymised without a serial; each printer gets one of its own where its
    // vendor's plan reads one, so that uploads and entries can be told apart.
    if (const char* oid = SerialOidOf(found.vendorCode)) {
      char serial[32];
      // The number is the printer's index in the vector, so index 3 gets "E2E03SN".
      std::snprintf(serial, sizeof serial, "E2E%02zuSN", static_cast<std::size_t>(&printer - printers.data()));
      // Served again before CollectPrinterInfo runs, so the collection reads the new serial. The
      // "4" is the snmprec type tag of an octet string.
      if (!Serve(static_cast<std::size_t>(&printer - printers.data()), WithValue(printer.text, oid, std::string("4|") + serial))) {
        failures += printer.name + ": cannot be served again; ";
        continue;
      }
    }
    PrinterInfo record = MakePrinterInfo();
    CopyField(record.ipAddress, printer.address);
    CopyField(record.maker, FieldText(found.maker));
    record.vendorCode = found.vendorCode;
    lastError.clear();
    if (!CollectPrinterInfo(lastError, record)) {
      failures += printer.name + ": not collected (" + lastError + "); ";
      continue;
    }
    // Takes the serial as collected, not as generated, because UploadsOf searches the uploads for
    // it.
    printer.serial = record.serialNo;
    if (AddRegisteredPrinter(file, record)) ++registered;
  }
  return registered;
}

void Office::StartAgent() {
  SettingsSource source;
  source.iniPath = iniPath;
  source.agentFolder = folder;
  // Installed before the service exists, so that the agent runs on virtual time from its
  // construction on.
  timeline.Install();
  timelineInstalled_ = true;
  agent = std::make_unique<CMpsService>(kTestPayloadKey, source);
  // Set before Start, so the agent's threads find it in place. It reads searchAddresses at each
  // call, so later changes to the list reach the next search.
  agent->searchListBuilder = [this](const std::vector<PrinterInfo>&, std::vector<std::string>& addresses) {
    addresses = searchAddresses;
    return 1;
  };
  // OnStart spaces the threads 100 ms apart on the timeline; let it get that far.
  timeline.SetHorizon(timeline.NowMs() + 1000);
  agent->Start(0, nullptr);
  agentStarted_ = true;
}

// The two flags make a second call harmless, so a test may stop the agent itself before the
// destructor does.
void Office::StopAgent() {
  if (agentStarted_) {
    // Time must go on while the threads finish their waits and passes.
    timeline.SetHorizon(UINT64_MAX / 2);
    agent->Stop();
    agentStarted_ = false;
  }
  // The agent is destroyed while the timeline is still installed, so its teardown does not run on
  // another clock.
  agent.reset();
  if (timelineInstalled_) {
    timeline.Uninstall();
    timelineInstalled_ = false;
  }
}

std::vector<RecordedRequest> Office::RequestsTo(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (RecordedRequest& request : server.Requests()) {
    if (request.path == path) out.push_back(std::move(request));
  }
  return out;
}

std::vector<std::string> Office::UploadedDocuments() const {
  std::vector<std::string> documents;
  for (const RecordedRequest& request : RequestsTo("/api/pub/device/status3")) documents.push_back(request.json);
  return documents;
}

std::size_t Office::UploadsOf(const std::string& serial) const {
  std::size_t count = 0;
  // The quotes make the match exact: "E2E01" does not count a document for "E2E01SN". Each
  // document counts once, however often the serial occurs in it.
  const std::string needle = "\"sn\":\"" + serial + "\"";
  for (const std::string& document : UploadedDocuments()) {
    if (document.find(needle) != std::string::npos) ++count;
  }
  return count;
}

std::string Office::ReadSettingsFile() const { return ReadFileText(iniPath); }

std::string Office::PrintersSection() const {
  const std::string text = ReadSettingsFile();
  const std::size_t start = text.find("[PRINTERS]");
  if (start == std::string::npos) return {};
  // A section ends at a "[" that begins a line, so a bracket inside a value does not cut it short.
  // The last section runs to the end of the file.
  const std::size_t end = text.find("\n[", start + 1);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}
