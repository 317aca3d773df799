/*
 * Checks loading, refreshing and writing the agent settings against an INI file in a temporary
 * folder. The usual path is to write the file text, load it into a zeroed record through the
 * fixture and compare fields; some cases also read the file back to see what was or wasn't
 * written. The cipher runs with the test key, so stored passwords can be made here and decoded by
 * the code under test. The last two tests write no file: they check the build's payload key and
 * the default paths.
 */
#include "config/settings/agent_settings.h"

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "config/settings/payload_key_setting.h"
#include "log/debug_log.h"
#include "platform/profile/profile_file.h"
#include "server/codec/payload_cipher.h"
#include "server/codec/payload_key.h"
#include "tests/support/test_support.h"

namespace {

// Zero-pads the password to one 16-byte block, enciphers it in place and writes 32 hex digits, the
// form the PASS key holds. The password may be at most 16 bytes, or the copy would run past the
// block.
std::string StoredPassword(const PayloadCipher& cipher, const char* password) {
  uint8_t block[16] = {};
  std::memcpy(block, password, std::strlen(password));
  cipher.EncipherBody(block, 16);
  static const char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (uint8_t b : block) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xf]);
  }
  return hex;
}

class AgentSettingsTest : public ::testing::Test {
 protected:
  AgentSettingsTest() : cipher_(kTestPayloadKey) {
    source_.agentFolder = folder_.path();
    source_.iniPath = folder_.File("kv_agent.ini");
    source_.cipher = &cipher_;
    // The switch lives outside the fixture and RefreshSettings changes it, so each test here
    // starts by setting it to the same value.
    SetDebugLogSwitch(1);
  }
  void WriteIni(const std::string& text) { WriteFile(source_.iniPath, text); }
  std::string Ini() const { return ReadFile(source_.iniPath); }
  // The record is zeroed because LoadSettings does not touch resendInterval; LoadsEveryField
  // relies on reading 0 there.
  AgentSettings Load() {
    AgentSettings s;
    std::memset(&s, 0, sizeof s);
    EXPECT_EQ(LoadSettings(s, source_), 1);
    return s;
  }

  PayloadCipher cipher_;
  TempFolder folder_;
  SettingsSource source_;
};

TEST_F(AgentSettingsTest, LoadsEveryField) {
  WriteIni("[AGENT]\nDeviceSN=KV-0042\nMAC=AA:BB:CC:DD:EE:FF\nversion=2.1.0\nCPID=cp1\nCSID=cs1\nID=admin\n"
           "PASS=" + StoredPassword(cipher_, "pa55word") + "\nCPNAME=Kelvo Ltd\ninstall_location=2nd floor\n"
           "debug=1\nprocess_stop=1\nupt_interval=3600000\nserver_path=mgmt.local\nserver_port=8080\n"
           "mps_ver=1.2.3\nupt_ver=4.5.6\nagent_ver=7.8.9\n");
  const AgentSettings s = Load();
  EXPECT_STREQ(s.DeviceSN, "KV-0042");
  EXPECT_STREQ(s.MAC, "AA:BB:CC:DD:EE:FF");
  EXPECT_STREQ(s.version, "2.1.0");
  EXPECT_STREQ(s.versionLabel, "P2.1.0");
  EXPECT_STREQ(s.CPID, "cp1");
  EXPECT_STREQ(s.CSID, "cs1");
  EXPECT_STREQ(s.ID, "admin");
  EXPECT_STREQ(s.PASS, "pa55word");
  EXPECT_STREQ(s.CPNAME, "Kelvo Ltd");
  EXPECT_STREQ(s.install_location, "2nd floor");
  EXPECT_EQ(s.debug, 1);
  EXPECT_EQ(s.process_stop, 1);
  EXPECT_EQ(s.upt_interval, 3600000u);
  EXPECT_STREQ(s.server_path, "mgmt.local");
  EXPECT_EQ(s.server_port, 8080);
  EXPECT_STREQ(s.baseUrl, "http://mgmt.local:8080");
  EXPECT_STREQ(s.mps_ver, "1.2.3");
  EXPECT_STREQ(s.upt_ver, "4.5.6");
  EXPECT_STREQ(s.agent_ver, "7.8.9");
  EXPECT_EQ(s.resendInterval, 0u);
}

// The file's server counts only when debug is exactly 1, so debug=2 and a missing debug give the
// build's host and port 80. Ports 80 and 0 add no suffix.
TEST_F(AgentSettingsTest, BaseUrlRule) {
  const std::string host = DefaultServerHost();
  struct Case {
    const char* keys;
    std::string url;
  } cases[] = {
      {"debug=0\nserver_path=other.host\nserver_port=8080\n", "http://" + host},
      {"debug=2\nserver_path=other.host\nserver_port=8080\n", "http://" + host},
      {"server_path=other.host\n", "http://" + host},
      {"debug=1\nserver_path=mgmt.local\nserver_port=8080\n", "http://mgmt.local:8080"},
      {"debug=1\nserver_path=mgmt.local\nserver_port=80\n", "http://mgmt.local"},
      {"debug=1\nserver_path=mgmt.local\nserver_port=0\n", "http://mgmt.local"},
      {"debug=1\nserver_path=127.0.0.1\n", "http://127.0.0.1"},
      {"debug=1\n", "http://" + host},
  };
  for (const Case& c : cases) {
    WriteIni(std::string("[AGENT]\n") + c.keys);
    const AgentSettings s = Load();
    EXPECT_STREQ(s.baseUrl, c.url.c_str()) << c.keys;
    if (s.debug != 1) {
      EXPECT_STREQ(s.server_path, host.c_str());
      EXPECT_EQ(s.server_port, 80);
    }
  }
  char url[16];
  BuildBaseUrl("a-very-long-host-name", 8080, url, sizeof url);
  EXPECT_STREQ(url, "http://a-very-l");
}

// 600000 and 3600000 are the inclusive limits; values outside them, negative or unreadable ones
// fall back to 1800000.
TEST_F(AgentSettingsTest, IntervalAndDefaults) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"", 1800000},           {"upt_interval=500000\n", 1800000}, {"upt_interval=600000\n", 600000},
      {"upt_interval=3600000\n", 3600000}, {"upt_interval=3600001\n", 1800000}, {"upt_interval=-5\n", 1800000},
      {"upt_interval=junk\n", 1800000},
  };
  for (const auto& [keys, expected] : cases) {
    WriteIni(std::string("[AGENT]\n") + keys);
    EXPECT_EQ(Load().upt_interval, expected) << keys;
  }
  WriteIni("[AGENT]\n");
  const AgentSettings s = Load();
  EXPECT_STREQ(s.version, "2.0.17");
  EXPECT_STREQ(s.versionLabel, "P2.0.17");
  EXPECT_EQ(s.debug, 0);
  EXPECT_EQ(s.process_stop, 0);
  EXPECT_EQ(s.server_port, 80);
}

// Missing, empty, garbage and damaged files load with the defaults, say so in the log, and survive a
// following write.
TEST_F(AgentSettingsTest, BadFilesGiveDefaults) {
  std::string garbage;
  // 37 is odd, so each run of 256 steps passes through all 256 byte values, NUL and line breaks
  // among them.
  for (int i = 0; i < 2000; ++i) garbage.push_back(static_cast<char>((i * 37 + 1) & 0xff));
  const std::string longLine = "[AGENT]\nCPID=" + std::string(100000, 'c') + "\nCSID=after\n";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool logged;
  } cases[] = {
      {"missing", std::nullopt, true},
      {"empty", std::string(), true},
      {"garbage", garbage, true},
      {"duplicates", std::string("[AGENT]\nCSID=first\ncsid=second\n[agent]\nCSID=third\nCPID=x\n"), false},
      {"long line", longLine, false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(source_.iniPath);
    if (c.content) WriteIni(*c.content);
    CapturedLog log;
    const AgentSettings s = Load();
    EXPECT_STREQ(s.versionLabel, "P2.0.17") << c.name;
    EXPECT_EQ(s.upt_interval, 1800000u) << c.name;
    EXPECT_EQ(log.Text().find("no [AGENT] section") != std::string::npos, c.logged) << c.name << ": " << log.Text();
    if (std::string(c.name) == "duplicates") {
      // The first of two equal keys wins, and the second [agent] section is not read: its CPID
      // does not show up.
      EXPECT_STREQ(s.CSID, "first");
      EXPECT_STREQ(s.CPID, "");
    }
    if (std::string(c.name) == "long line") {
      // The 100000 characters are cut to the 127 that fit, and the key on the next line is still
      // read.
      EXPECT_EQ(std::strlen(s.CPID), sizeof s.CPID - 1);
      EXPECT_STREQ(s.CSID, "after");
    }
    ASSERT_TRUE(WriteSetting(source_.iniPath, "DeviceSN", "KV-1")) << c.name;
    // Nothing of the old file is lost: taking out what the write added gives it back.
    std::string after = Ini();
    for (const std::string added : {"DeviceSN=KV-1\n", "[AGENT]\n"}) {
      const std::size_t at = after.find(added);
      // The section header is taken out only when the file had none (the logged cases); elsewhere
      // it belongs to the old text.
      if (at != std::string::npos && (added[0] != '[' || c.logged)) after.erase(at, added.size());
    }
    const std::string before = c.content.value_or("");
    // The garbage does not end in a line break, so the write may have put one before the new
    // section.
    EXPECT_TRUE(after == before || after == before + "\n") << c.name;
    EXPECT_EQ(ProfileReadString(source_.iniPath, "AGENT", "DeviceSN"), "KV-1") << c.name;
  }
}

// DeviceSN holds 49 characters and ID 63 beside the terminator. CPNAME holds 127 bytes: 126
// letters and a two-byte character would need 128.
TEST_F(AgentSettingsTest, LongValuesAreCutToTheirFields) {
  WriteIni("[AGENT]\nDeviceSN=" + std::string(80, 'S') + "\nID=" + std::string(100, 'i') +
           "\nCPNAME=" + std::string(126, 'n') + "\xc3\xa4\n");
  const AgentSettings s = Load();
  EXPECT_EQ(std::string(s.DeviceSN), std::string(49, 'S'));
  EXPECT_EQ(std::string(s.ID), std::string(63, 'i'));
  // A two-byte character that does not fit whole is left out rather than cut in half.
  EXPECT_EQ(std::string(s.CPNAME), std::string(126, 'n'));
}

TEST_F(AgentSettingsTest, SiblingVersionsFilledAndWritten) {
  // The running test program is copied under the sibling's name, so the version found is that of
  // this build. The lookup asks for KvMpsSrv.exe and still finds the file without the ending.
  std::filesystem::copy_file("/proc/self/exe", folder_.File("KvMpsSrv"));
  WriteIni("[AGENT]\nmps_ver=\nupt_ver=3.0\n");
  const AgentSettings s = Load();
  EXPECT_STREQ(s.mps_ver, KV_TEST_PROJECT_VERSION);
  EXPECT_STREQ(s.upt_ver, "3.0");
  EXPECT_STREQ(s.agent_ver, "");  // no KelvoAgent: stays empty and is not written
  EXPECT_EQ(ProfileReadString(source_.iniPath, "AGENT", "mps_ver"), KV_TEST_PROJECT_VERSION);
  // nullopt shows that the key is absent, where an empty text would mean it was written.
  EXPECT_EQ(ProfileReadString(source_.iniPath, "AGENT", "agent_ver"), std::nullopt);
}

TEST_F(AgentSettingsTest, PasswordDecodingNeverLogsTheSecret) {
  const std::string stored = StoredPassword(cipher_, "Hunter2!");
  // 0x prefixes and separators between the hex digits are accepted; 17 bytes, a non-hex character
  // or an odd digit count leave PASS empty.
  struct Case {
    std::string value;
    const char* expected;
  } cases[] = {
      {stored, "Hunter2!"},
      {"0x" + stored.substr(0, 2) + ", 0x" + stored.substr(2), "Hunter2!"},
      {stored + "00", ""},  // 17 bytes
      {"zz" + stored.substr(2), ""},
      {stored.substr(1), ""},  // odd length
      {"", ""},
  };
  for (const Case& c : cases) {
    WriteIni("[AGENT]\nPASS=" + c.value + "\n");
    CapturedLog log;
    const AgentSettings s = Load();
    EXPECT_STREQ(s.PASS, c.expected) << c.value;
    EXPECT_EQ(log.Text().find("Hunter2"), std::string::npos) << log.Text();
    // An empty text is found in every string, so the check below would fail for the empty value.
    if (!c.value.empty()) {
      EXPECT_EQ(log.Text().find(c.value), std::string::npos) << log.Text();
    }
  }
  // Without a cipher the password stays empty.
  WriteIni("[AGENT]\nPASS=" + stored + "\n");
  source_.cipher = nullptr;
  EXPECT_STREQ(Load().PASS, "");
}

TEST_F(AgentSettingsTest, RefreshKeepsDeviceSerialAndResetsInterval) {
  WriteIni("[AGENT]\nDeviceSN=FILE-SN\ndebug=0\n");
  AgentSettings current;
  std::memset(&current, 0, sizeof current);
  CopyField(current.DeviceSN, "MEM1");
  // Within the allowed range, yet lost: the record is replaced by the loaded one, whose 0 then
  // becomes 300000.
  current.resendInterval = 200000;
  RefreshSettings(current, source_);
  EXPECT_STREQ(current.DeviceSN, "MEM1");
  EXPECT_EQ(ProfileReadString(source_.iniPath, "AGENT", "DeviceSN"), "MEM1");
  EXPECT_EQ(current.resendInterval, 300000u);
  EXPECT_EQ(GetDebugLogSwitch(), 0u);

  // Same serial in another letter case: the file's spelling is taken and nothing is written.
  WriteIni("[AGENT]\nDeviceSN=mem1\ndebug=3\n");
  RefreshSettings(current, source_);
  EXPECT_STREQ(current.DeviceSN, "mem1");
  EXPECT_EQ(GetDebugLogSwitch(), 3u);

  // A one-character serial in memory loses to the file.
  WriteIni("[AGENT]\nDeviceSN=FILE-SN\n");
  // Below the two-character minimum, so it is neither kept nor written back.
  CopyField(current.DeviceSN, "X");
  RefreshSettings(current, source_);
  EXPECT_STREQ(current.DeviceSN, "FILE-SN");
  EXPECT_EQ(ProfileReadString(source_.iniPath, "AGENT", "DeviceSN"), "FILE-SN");
  SetDebugLogSwitch(1);
}

TEST_F(AgentSettingsTest, WriteSettingBothForms) {
  WriteIni("[PRINTERS]\nSN1=a|b|c|d|1|0|0|\n[AGENT]\nCSID=old\n");
  EXPECT_TRUE(WriteSetting(source_.iniPath, u"CSID", u"n\u00e9w"));
  EXPECT_TRUE(WriteSetting(source_.iniPath, "DeviceSN", "KV-7"));
  // An existing key is changed in place, a new one goes to the end of its section, and the
  // accented letter is stored as two UTF-8 bytes.
  EXPECT_EQ(Ini(), "[PRINTERS]\nSN1=a|b|c|d|1|0|0|\n[AGENT]\nCSID=n\xc3\xa9w\nDeviceSN=KV-7\n");
  // A line break would turn the rest of the value into a line of its own, so the write is refused.
  EXPECT_FALSE(WriteSetting(source_.iniPath, "CSID", "two\nlines"));
  EXPECT_FALSE(WriteSetting(folder_.File("no/such/dir/kv_agent.ini"), "CSID", "x"));
}

TEST(PayloadKeySettingTest, EmptySettingMeansTestKey) {
  // Which branch runs depends on how the build was configured; a key that is set must have 32
  // characters, two for each of the 16 bytes.
  if (std::strlen(KV_TEST_PAYLOAD_KEY_HEX) == 0) {
    EXPECT_TRUE(BuildUsesTestKey());
    EXPECT_EQ(std::memcmp(BuildPayloadKey(), kTestPayloadKey, 16), 0);
  } else {
    EXPECT_EQ(std::strlen(KV_TEST_PAYLOAD_KEY_HEX), 32u);
  }
}

TEST(SettingsSourceTest, DefaultIsBesideTheExecutable) {
  const SettingsSource source = DefaultSettingsSource(nullptr);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(source.agentFolder, self.substr(0, self.rfind('/')));
  EXPECT_EQ(source.iniPath, source.agentFolder + "/kv_agent.ini");
}

}  // namespace
