// Faults around the running agent: the management server away or broken, printers that stop answering
// or answer garbage, the settings file taken away, made read-only, filled with garbage or left without
// disk space. Each ends with the expected log lines, and nothing that was registered or collected is
// lost.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/network_printer/network_printer_info.h"
#include "tests/e2e/office_fixture.h"

namespace {

// The file-system faults mount over the agent's folder; a mount namespace of the binary's own keeps
// them away from the host. It has to be made before any thread starts.
bool g_ownMounts = [] {
  if (unshare(CLONE_NEWNS) != 0) return false;
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

class OfficeFaultTest : public ::testing::Test {
 protected:
  void OpenOffice(const std::vector<std::string>& recordings, int port = -1) {
    std::string error;
    ASSERT_EQ(office.OpenRegistered(recordings, error, port), static_cast<int>(recordings.size())) << error;
  }
  bool AllUploaded(std::size_t times) const {
    for (const OfficePrinter& printer : office.printers) {
      if (office.UploadsOf(printer.serial) != times) return false;
    }
    return true;
  }

  Office office;
};

const std::vector<std::string> kTwo = {"canon-lbp6670", "ricoh-aficio-mp-c3002"};

TEST_F(OfficeFaultTest, ServerDownAtStartIsLoggedAndEveryPrinterIsUploadedOnceItIsBack) {
  const uint16_t port = UnusedTcpPort();
  ASSERT_NE(port, 0);
  OpenOffice(kTwo, port);
  office.StartAgent();
  office.AdvanceTo(WorkingPass(1));
  EXPECT_EQ(office.log.Count("StartMpsService SKIP ENV ERROR"), 1u) << office.log.Text();
  EXPECT_EQ(office.agent->loginFailures.load(), 1u);

  MgmtServer::Options options;
  options.port = port;
  MgmtServer late(options);
  ASSERT_TRUE(late.Start());
  office.AdvanceTo(WorkingPass(2));
  std::size_t uploads = 0;
  for (const RecordedRequest& request : late.Requests()) uploads += request.path == "/api/pub/device/status3";
  EXPECT_EQ(uploads, office.printers.size()) << office.log.Text();
  EXPECT_EQ(office.agent->loginFailures.load(), 0u);
  office.StopAgent();
  late.Stop();
}

// What the status upload meets on the server. A failed post counts as the printer's last report (the
// agent does not retry it), so the report comes again once the resend interval (300 s) has passed:
// three working passes later, not lost. The agent goes on meanwhile.
TEST_F(OfficeFaultTest, BrokenUploadAnswersAreLoggedAndTheReportIsSentAgainAfterTheResendInterval) {
  struct Case {
    MgmtFailure failure;
    const char* name;
  } cases[] = {
      {MgmtFailure::kStatus500, "500"},
      {MgmtFailure::kNeverAnswer, "no answer"},
      {MgmtFailure::kCloseConnection, "connection closed"},
  };
  OpenOffice(kTwo);
  office.StartAgent();
  // Posts happen at working passes 1, 4, 7, ...: each case fails one of them and checks the next.
  int pass = 1;
  for (const Case& c : cases) {
    office.log.Clear();
    office.server.SetFailure("/api/pub/device/status3", c.failure, static_cast<int>(office.printers.size()));
    office.AdvanceTo(WorkingPass(pass));
    EXPECT_EQ(office.log.Count("SendPrintInfo: "), office.printers.size()) << c.name;
    office.log.Clear();
    office.AdvanceTo(WorkingPass(pass + 1));
    EXPECT_EQ(office.log.Count("Same Hash skip printer info send:"), office.printers.size()) << c.name;
    office.server.ClearRequests();
    office.AdvanceTo(WorkingPass(pass + 3));
    EXPECT_TRUE(AllUploaded(1)) << c.name << "\n" << office.log.Text();
    pass += 6;
  }
  EXPECT_EQ(office.log.Count("pass failed"), 0u);
}

TEST_F(OfficeFaultTest, GarbageLoginAndModelListAnswersAreLoggedAndRetried) {
  OpenOffice(kTwo);
  office.server.SetFailure("/api/login/pcagent", MgmtFailure::kGarbageBody, 1);
  office.server.SetFailure("/api/pub/device/initdata", MgmtFailure::kGarbageBody, 1);
  office.StartAgent();
  office.AdvanceTo(WorkingPass(1));
  EXPECT_GE(office.log.Count("Login Error"), 1u) << office.log.Text();
  EXPECT_EQ(office.log.Count("StartMpsService SKIP ENV ERROR"), 1u);
  EXPECT_TRUE(AllUploaded(0));
  office.AdvanceTo(WorkingPass(2));
  EXPECT_TRUE(AllUploaded(1)) << office.log.Text();
}

TEST_F(OfficeFaultTest, PrinterThatStopsAnsweringOrAnswersMalformedPacketsIsSkippedAndTheOthersUploaded) {
  OpenOffice({"canon-lbp6670", "ricoh-aficio-mp-c3002", "samsung-m4080fx"});
  // Every unanswered request costs a full time-out in real time; keep it short.
  SetCollectionTimeout(200);
  office.printers[0].responder->SetFault(ResponderFault::kMalformed);
  // The Ricoh answers its first requests, then nothing: it goes silent in the middle of the pass. Its
  // answers come 20 ms late until then, so that the cut is in place before its collection can be over.
  office.printers[1].responder->SetFault(ResponderFault::kDelay, 20);
  const uint64_t before = office.printers[1].responder->Received();
  office.StartAgent();
  office.timeline.SetHorizon(WorkingPass(1));
  ASSERT_TRUE(office.printers[1].responder->WaitForReceived(before + 3, std::chrono::seconds(120)));
  office.printers[1].responder->SetFault(ResponderFault::kDrop);
  office.AdvanceTo(WorkingPass(1));

  EXPECT_EQ(office.UploadsOf(office.printers[0].serial), 0u);
  EXPECT_EQ(office.UploadsOf(office.printers[1].serial), 0u);
  EXPECT_EQ(office.UploadsOf(office.printers[2].serial), 1u) << office.log.Text();
  EXPECT_EQ(office.log.Count("Status=0"), 2u);
  EXPECT_EQ(office.log.Count("StartMpsService Start End:2"), 1u);

  // Both answer properly again: the next working pass uploads them.
  office.printers[0].responder->SetFault(ResponderFault::kNone);
  office.printers[1].responder->SetFault(ResponderFault::kNone);
  office.AdvanceTo(WorkingPass(2));
  EXPECT_EQ(office.UploadsOf(office.printers[0].serial), 1u);
  EXPECT_EQ(office.UploadsOf(office.printers[1].serial), 1u);
  SetCollectionTimeout(0);
}

TEST_F(OfficeFaultTest, SettingsFileDeletedOrFilledWithGarbageWhileRunning) {
  OpenOffice(kTwo);
  office.StartAgent();
  office.AdvanceTo(WorkingPass(1));
  ASSERT_TRUE(AllUploaded(1));
  const std::string good = office.ReadSettingsFile();

  // Deleted: the pass finds no printers (and, with the file's debug switch gone, logs nothing); the
  // serial it holds is written back to a new file.
  std::filesystem::remove(office.iniPath);
  office.AdvanceTo(WorkingPass(2));
  EXPECT_EQ(office.agent->statusPrinters.size(), 0u);
  EXPECT_NE(office.ReadSettingsFile().find("DeviceSN=KVTEST0001"), std::string::npos) << office.ReadSettingsFile();

  // Garbage: bytes that are no ini text, a malformed entry among the good ones.
  {
    std::ofstream out(office.iniPath, std::ios::trunc | std::ios::binary);
    out << std::string("\x00\xff\xfe garbage \x01\x02\n[", 15) << good << "\nBROKEN=only|three|fields\n";
    out << std::string(5000, 'x') << "\n";
  }
  office.AdvanceTo(WorkingPass(3));
  EXPECT_EQ(office.log.Count("ERROR: GetPrinterModelList:only|three|fields"), 1u) << office.log.Text();
  EXPECT_EQ(office.log.Count("pass failed"), 0u);
  // The good entries are still read and their printers collected again.
  EXPECT_EQ(office.agent->statusPrinters.size(), 2u);
  EXPECT_EQ(office.log.Count("Status=1"), 4u) << office.log.Text();
}

// Mounts a small tmpfs over the agent's folder (this binary's own mount namespace) and moves the
// settings file onto it.
class SmallDisk {
 public:
  explicit SmallDisk(Office& office) : office_(office) {
    const std::string keep = office.ReadSettingsFile();
    mounted_ = mount("tmpfs", office.folder.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
    std::ofstream(office.iniPath, std::ios::trunc) << keep;
  }
  ~SmallDisk() {
    if (mounted_) umount2(office_.folder.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  // Takes every free byte with a filler file.
  void Fill() {
    std::FILE* f = std::fopen((office_.folder + "/filler").c_str(), "wb");
    if (f == nullptr) return;
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  void Free() { std::filesystem::remove(office_.folder + "/filler"); }
  void ReadOnly(bool on) {
    mount(nullptr, office_.folder.c_str(), nullptr, MS_REMOUNT | (on ? MS_RDONLY : 0), "size=64k,mode=0700");
  }

 private:
  Office& office_;
  bool mounted_ = false;
};

TEST_F(OfficeFaultTest, DiskFullOrReadOnlyWhileWritingKeepsTheSettingsFileWhole) {
  ASSERT_TRUE(g_ownMounts) << "no mount namespace: " << std::strerror(errno);
  OpenOffice(kTwo);
  SmallDisk disk(office);
  ASSERT_TRUE(disk.Mounted()) << std::strerror(errno);
  const std::string before = office.ReadSettingsFile();
  ASSERT_NE(before.find(office.printers[0].serial), std::string::npos);

  // The login of the first working pass writes the agent's serial; the disk is full.
  disk.Fill();
  office.StartAgent();
  office.AdvanceTo(WorkingPass(1));
  EXPECT_TRUE(AllUploaded(1)) << office.log.Text();
  EXPECT_EQ(office.ReadSettingsFile(), before);  // the old file, whole

  // Space again: the next refresh writes the serial it holds in memory.
  disk.Free();
  office.AdvanceTo(WorkingPass(2));
  std::string after = office.ReadSettingsFile();
  EXPECT_NE(after.find("DeviceSN=KVTEST0001"), std::string::npos) << after;
  EXPECT_NE(after.find(office.printers[0].serial), std::string::npos);
  EXPECT_NE(after.find(office.printers[1].serial), std::string::npos);

  // Read-only: a command that would register a printer fails, and the file stays as it was.
  disk.ReadOnly(true);
  std::vector<uint8_t> remove(13 + office.printers[1].serial.size() + 1, 0);
  remove[1] = '4';
  std::copy(office.printers[1].serial.begin(), office.printers[1].serial.end(), remove.begin() + 12);
  office.server.QueueCommand({21, 101, "", Base64Encode(remove), 120});
  office.AdvanceTo(WorkingPass(4));
  EXPECT_EQ(office.ReadSettingsFile(), after);
  bool reportedFailure = false;
  for (const RecordedRequest& r : office.RequestsTo("/api/pub/device/cmd/result")) {
    reportedFailure |= r.Field("cmd_id") == "21" && r.Field("result") == "0";
  }
  EXPECT_TRUE(reportedFailure) << office.log.Text();
  disk.ReadOnly(false);
  office.StopAgent();
}

}  // namespace
