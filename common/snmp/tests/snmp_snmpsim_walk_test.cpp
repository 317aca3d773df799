// Every recording, served by snmpsim, walked with GETNEXT through our library and by net-snmp's
// snmpwalk -v1: the same OIDs, in the same order, with the same values. The same walk against our own
// responder must give the same result too, as other tests rely on it standing in for snmpsim.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/include/snmp/SNMPManager.h"
#include "common/include/snmp/SNMPObject.h"
#include "common/include/snmp/SNMPRemoteAgent.h"
#include "common/include/snmp/SNMPRequest.h"
#include "tools/snmp-responder/snmprec_responder.h"

// posix_spawnp takes the child's environment as an argument; passing this process's own gives
// snmpsimd the same variables the test has.
extern char** environ;

namespace {

const char kRecordings[] = KV_TESTDATA_DIR "/snmprec";
// The test runs in a network namespace of its own, so a fixed port cannot collide.
constexpr int kSnmpsimPort = 1161;

// The names come back without their extension because snmpsimd serves each recording under the
// community of that name. They are sorted since readdir promises no order. A missing directory
// gives an empty list, which the test's minimum of 20 names catches.
std::vector<std::string> RecordingNames() {
  std::vector<std::string> names;
  DIR* d = opendir(kRecordings);
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // The size test asks for at least one character before the extension: "a.snmprec" has 9 and
    // gives "a", while a bare ".snmprec" has 8 and is left out.
    if (n.size() > 8 && n.compare(n.size() - 8, 8, ".snmprec") == 0) names.push_back(n.substr(0, n.size() - 8));
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  // Exactly one blank, two digits and the terminating null. The bytes 0x0A and 0xFF give "0A FF",
  // with no blank at either end.
  char b[4];
  for (uint8_t c : bytes) {
    snprintf(b, sizeof b, "%s%02X", out.empty() ? "" : " ", c);
    out += b;
  }
  return out;
}

// Our variable in the form snmpwalk -On -Ox prints it (Timeticks without their readable part).
std::string AsSnmpwalk(const SNMPObject& o) {
  std::string value;
  // The cases are the BER tags of the SNMP types: 2, 4 and 6 are universal types, 64 to 68 the
  // application types that begin at 0x40.
  switch (o.syntax) {
    case 2: value = "INTEGER: " + std::to_string(o.intValue); break;
    case 4: {
      // Text strings are turned back into bytes too, because -Ox makes snmpwalk print strings in
      // hex whether they are readable or not. An empty string has no type prefix in its output.
      std::vector<uint8_t> bytes = o.isRaw ? o.bytes : std::vector<uint8_t>(o.text.begin(), o.text.end());
      value = bytes.empty() ? "\"\"" : "Hex-STRING: " + Hex(bytes);
      break;
    }
    case 6: value = "OID: ." + o.text; break;
    case 64: value = "IpAddress: " + o.text; break;
    case 65: value = "Counter32: " + std::to_string(o.uintValue); break;
    case 66: value = "Gauge32: " + std::to_string(o.uintValue); break;
    case 67: value = "Timeticks: (" + std::to_string(o.uintValue) + ")"; break;
    case 68: {
      // net-snmp unwraps the float that agents put into Opaque (tag 9F78, length 4).
      if (o.isRaw && o.bytes.size() == 7 && o.bytes[0] == 0x9F && o.bytes[1] == 0x78 && o.bytes[2] == 4) {
        // The four bytes are a big-endian IEEE float. 9F 78 04 42 28 00 00 gives the bits
        // 0x42280000, which is 42, printed as "Opaque: Float: 42.000000".
        uint32_t bits = uint32_t{o.bytes[3]} << 24 | uint32_t{o.bytes[4]} << 16 | uint32_t{o.bytes[5]} << 8 | o.bytes[6];
        float f;
        memcpy(&f, &bits, sizeof f);
        char b[64];
        snprintf(b, sizeof b, "Opaque: Float: %f", static_cast<double>(f));
        value = b;
      } else {
        value = "Opaque: " + o.ValueText();
      }
      break;
    }
    default: value = "? " + o.ValueText();
  }
  return "." + o.OidText() + " = " + value;
}

// Each GETNEXT asks with the OID the previous one returned. An abnormal end is added to the result
// as a line of text, so that a walk cut short differs from the expected one and shows why.
std::vector<std::string> WalkWithLibrary(const std::string& host, uint32_t port, const std::string& community) {
  std::vector<std::string> out;
  SNMPRemoteAgent agent(host, community, port);
  std::string oid = "1.3.6.1";
  std::vector<uint32_t> last;
  for (;;) {
    SNMPRemoteAgentGetNextRequest request{SNMPObject(oid)};
    request.Execute(&agent);
    request.Wait(5000);
    if (request.State() != Done || request.results.empty()) {
      // Status 2 is SNMPv1's noSuchName, the answer to a GETNEXT past the last variable. That is
      // the normal end of a walk and leaves no line; a timeout or another error does.
      if (request.State() != Failed || request.Status() != 2) out.push_back("walk ended: " + request.StatusText());
      break;
    }
    const SNMPObject& o = *request.results[0];
    std::string next = o.OidText();
    if (next.rfind("1.3.6.1.", 0) != 0) break;
    std::vector<uint32_t> arcs(o.Oid().ptr, o.Oid().ptr + o.Oid().len);
    // OIDs are ordered by the numbers in them, so arc 2 comes before arc 10, which a comparison of
    // the text would reverse. Requiring a strict increase also ends the walk when an agent repeats
    // an OID; otherwise the loop might not finish.
    if (!last.empty() && !std::lexicographical_compare(last.begin(), last.end(), arcs.begin(), arcs.end())) {
      out.push_back("OID not increasing");
      break;
    }
    last = arcs;
    out.push_back(AsSnmpwalk(o));
    oid = next;
  }
  return out;
}

std::vector<std::string> WalkWithSnmpwalk(const std::string& community) {
  std::string command = "MIBS= snmpwalk -v1 -On -Ox -t 5 -r 1 -c '" + community + "' 127.0.0.1:" +
                        std::to_string(kSnmpsimPort) + " 1.3.6.1 2>&1";
  std::vector<std::string> out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
  pclose(p);
  std::istringstream lines(all);
  std::string line;
  while (std::getline(lines, line)) {
    // With -On a variable's line begins with a dot. Standard error is merged in: a message before
    // the first variable is dropped and leaves the list empty, which the test rejects, and a later
    // one is joined to the last value and spoils the comparison.
    if (!line.empty() && line[0] == '.') {
      out.push_back(line);
    } else if (!out.empty() && !line.empty() && line != "End of MIB") {
      out.back() += " " + line;  // continuation of a long Hex-STRING
    }
  }
  for (std::string& s : out) {
    // One blank between tokens, none at the end; Timeticks without their readable form.
    std::string t;
    // Joining continuation lines can leave double blanks: "Hex-STRING: 0A FF " followed by "01 "
    // becomes "Hex-STRING: 0A FF 01", the form Hex gives.
    for (char c : s) {
      if (c == ' ' && (t.empty() || t.back() == ' ')) continue;
      t.push_back(c);
    }
    while (!t.empty() && t.back() == ' ') t.pop_back();
    // "= Timeticks: (4200) 0:00:42.00" is cut after the bracket to "= Timeticks: (4200)".
    size_t ticks = t.find("= Timeticks: (");
    if (ticks != std::string::npos) t.erase(t.find(')', ticks) + 1);
    s = t;
  }
  return out;
}

// Only the first difference is printed, since one missing variable shifts all that follow. The
// size check does not stop the function, so the place where the walks part is still shown.
void ExpectSameWalk(const std::string& name, const char* other, const std::vector<std::string>& expected,
                    const std::vector<std::string>& ours) {
  EXPECT_EQ(ours.size(), expected.size()) << name << " against " << other;
  for (size_t i = 0; i < std::min(ours.size(), expected.size()); ++i) {
    if (ours[i] != expected[i]) {
      ADD_FAILURE() << name << " value " << i << ":\n  ours: " << ours[i] << "\n  " << other << ": " << expected[i];
      return;
    }
  }
}

// One snmpsimd serves the whole suite, because indexing the recordings is slow. The state is
// static since the suite's set-up and tear-down are static functions.
class SnmpsimWalk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char dir[] = "/tmp/kv-snmpsim-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    std::string data = root_ + "/data", cache = root_ + "/cache";
    mkdir(data.c_str(), 0755);
    mkdir(cache.c_str(), 0755);
    for (const std::string& name : RecordingNames()) {
      std::string from = std::string(kRecordings) + "/" + name + ".snmprec";
      std::string to = data + "/" + name + ".snmprec";
      ASSERT_EQ(symlink(from.c_str(), to.c_str()), 0) << to;
    }
    log_ = root_ + "/snmpsimd.log";
    std::string a1 = "--data-dir=" + data, a2 = "--cache-dir=" + cache,
                a3 = "--agent-udpv4-endpoint=127.0.0.1:" + std::to_string(kSnmpsimPort),
                a4 = "--logging-method=file:" + log_;
    std::vector<std::string> args = {"snmpsimd", a1, a2, a3, a4};
    if (getuid() == 0) {
      args.push_back("--process-user=root");
      args.push_back("--process-group=root");
    }
    std::vector<char*> argv;
    // argv points into the strings held by args, so args must be complete before this loop; adding
    // to it later could move them. The null pointer marks the end of the list.
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&pid_, "snmpsimd", nullptr, nullptr, argv.data(), environ), 0);
    // Start-up reads and indexes every recording; it logs when it listens.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    // The log is read afresh every 100 ms. Until the daemon has created it, the text is empty and
    // the search simply fails.
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream in(log_);
      std::stringstream s;
      s << in.rdbuf();
      if (s.str().find("Listening at UDP/IPv4 endpoint 127.0.0.1:" + std::to_string(kSnmpsimPort)) !=
          std::string::npos) {
        ready_ = true;
        break;
      }
      int status = 0;
      // A daemon that has exited is reaped here. Setting pid_ to -1 keeps the tear-down from
      // signalling a process number that may by then belong to another process.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    SNMPManager::Instance().Startup();
  }

  static void TearDownTestSuite() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waiting for the exit keeps the daemon from still writing into the directory while it is
      // removed.
      waitpid(pid_, nullptr, 0);
    }
    std::string command = "rm -rf '" + root_ + "'";
    // The prefix check keeps the removal to a directory made by mkdtemp above; if none was made,
    // nothing is deleted.
    if (root_.rfind("/tmp/kv-snmpsim-", 0) == 0) (void)system(command.c_str());
  }

  static inline pid_t pid_ = -1;
  static inline bool ready_ = false;
  static inline std::string root_;
  static inline std::string log_;
};

TEST_F(SnmpsimWalk, EveryRecordingWalksAsWithSnmpwalk) {
  ASSERT_TRUE(ready_) << "snmpsimd did not start; see " << log_;
  std::vector<std::string> names = RecordingNames();
  ASSERT_GE(names.size(), 20u);
  for (const std::string& name : names) {
    // The recording's name is passed as the community, which selects the recording in snmpsimd.
    std::vector<std::string> ours = WalkWithLibrary("127.0.0.1", kSnmpsimPort, name);
    std::vector<std::string> theirs = WalkWithSnmpwalk(name);
    EXPECT_FALSE(theirs.empty()) << name;
    ExpectSameWalk(name, "snmpwalk", theirs, ours);

    // Our responder serves the same recording the same way.
    SnmprecRecording recording;
    std::string error;
    ASSERT_TRUE(LoadSnmprecFile(std::string(kRecordings) + "/" + name + ".snmprec", recording, error)) << error;
    EXPECT_EQ(recording.skippedLines, 0u) << name << ": " << recording.firstError;
    // The recording is moved away here, so its skipped lines have to be checked before. Port 0
    // leaves the choice of a free port to the system, and Port() tells which one it is.
    SnmprecResponder responder(std::move(recording));
    ASSERT_TRUE(responder.Start("127.0.0.1", 0));
    ExpectSameWalk(name, "our responder", WalkWithLibrary("127.0.0.1", responder.Port(), "public"), ours);
  }
}

}  // namespace
