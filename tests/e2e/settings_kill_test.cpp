// The settings file survives the agent being killed (SIGKILL) in the middle of rewriting it: after
// each kill every registered printer is still there, whole, and an agent started afresh loads them all.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "config/printers/registered_printers.h"
#include "server/codec/payload_key.h"
#include "service/mps_service.h"

extern char** environ;

namespace {

constexpr int kPrinters = 10;

class SettingsKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kv-kill.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    ini = folder + "/kv_agent.ini";
    std::ofstream(ini) << "[AGENT]\nCPID=E2E01\nDeviceSN=KVTEST0001\ndebug=0\n\n[PRINTERS]\n";
    RegisteredPrinterFile file;
    file.path = ini;
    for (int i = 0; i < kPrinters; ++i) {
      PrinterInfo printer = MakePrinterInfo();
      CopyField(printer.maker, "RICOH");
      CopyField(printer.model, "RICOH Aficio MP C3002");
      CopyField(printer.serialNo, "KILL" + std::to_string(i));
      CopyField(printer.ipAddress, "127.0.0." + std::to_string(i + 2));
      printer.vendorCode = kVendorRicoh;
      ASSERT_TRUE(AddRegisteredPrinter(file, printer));
    }
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::set<std::string> Serials() {
    RegisteredPrinterFile file;
    file.path = ini;
    std::vector<PrinterInfo> printers;
    LoadRegisteredPrinters(file, printers);
    std::set<std::string> serials;
    for (const PrinterInfo& printer : printers) serials.insert(printer.serialNo);
    return serials;
  }

  std::string folder, ini;
};

TEST_F(SettingsKillTest, KilledDuringWritesLeavesEveryRegisteredPrinter) {
  std::set<std::string> expected;
  for (int i = 0; i < kPrinters; ++i) expected.insert("KILL" + std::to_string(i));
  ASSERT_EQ(Serials(), expected);

  std::mt19937 random(12345);
  for (int attempt = 0; attempt < 20; ++attempt) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(KV_SETTINGS_WRITER), const_cast<char*>(ini.c_str()), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, KV_SETTINGS_WRITER, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    // Let it finish a round or two, then kill it at a point that differs from attempt to attempt.
    char buffer[64];
    ASSERT_GT(read(out[0], buffer, sizeof buffer), 0);
    usleep(random() % 3000);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(out[0]);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(Serials(), expected) << "after kill " << attempt;
  }

  // An agent started afresh on the folder loads every printer.
  SettingsSource source;
  source.iniPath = ini;
  source.agentFolder = folder;
  CMpsService agent(kTestPayloadKey, source);
  agent.RefreshSettings();
  agent.RefreshPrinterList();
  EXPECT_EQ(agent.statusPrinters.size(), static_cast<std::size_t>(kPrinters));
  EXPECT_NE(std::string(agent.SettingsSnapshot().DeviceSN).find("KVTEST000"), std::string::npos);
}

}  // namespace
