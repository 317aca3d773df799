/*
 * Runs the host queries against real files, network interfaces and host names instead of mocks.
 * Version tests build a folder of sample executables, the MAC test adds bridge interfaces, and the
 * host name tests run in a child process so that the name change stays there. Tests that need
 * special rights skip themselves when the environment does not grant them. Outputs are often
 * filled with a marker text first, which shows whether a failing call wrote to them.
 */
#include "config/identity/host_identity.h"

#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/version/tests/pe_fixture.h"

namespace {

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array; afterwards
    // it holds the real folder name.
    char name[] = "/tmp/kv-identity-XXXXXX";
    path_ = ::mkdtemp(name) ? name : "/tmp";
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The stream is closed on return, so the bytes are in the file before a test reads it.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(SiblingVersionTest, ReadsSiblingsAndLeavesOutputAloneWithoutVersion) {
  using namespace pe_fixture;
  TempDir dir;
  WriteBytes(dir.path() + "/KvUpdateSrv.exe",
             PeFile(VersionInfo({{"040904b0", {{"FileVersion", "2.5.0.12"}}}}, {{0x0409, 0x04B0}})));
  WriteBytes(dir.path() + "/KelvoAgent.exe", PeFile({}));  // no version resource
  // The running test binary serves as the ELF sample; it is stored without the suffix, so asking
  // for "KvMpsSrv.exe" has to take the fallback.
  std::filesystem::copy_file("/proc/self/exe", dir.path() + "/KvMpsSrv");

  char out[64] = "untouched";
  EXPECT_TRUE(GetSiblingVersion(dir.path(), "KvUpdateSrv.exe", out, sizeof out));
  EXPECT_STREQ(out, "2.5.0.12");
  // Our own Linux build of the agent has no ".exe" and carries the version note.
  EXPECT_TRUE(GetSiblingVersion(dir.path(), "KvMpsSrv.exe", out, sizeof out));
  EXPECT_STREQ(out, KV_TEST_PROJECT_VERSION);

  // The calls above have overwritten the marker, so it is set again before the failing ones.
  std::snprintf(out, sizeof out, "%s", "untouched");
  EXPECT_FALSE(GetSiblingVersion(dir.path(), "KelvoAgent.exe", out, sizeof out));
  EXPECT_STREQ(out, "untouched");
  EXPECT_FALSE(GetSiblingVersion(dir.path(), "Missing.exe", out, sizeof out));
  EXPECT_STREQ(out, "untouched");

  char small[5];
  EXPECT_TRUE(GetSiblingVersion(dir.path(), "KvUpdateSrv.exe", small, sizeof small));
  EXPECT_STREQ(small, "2.5.");

  EXPECT_EQ(GetFileVersionText(dir.path() + "/KvUpdateSrv.exe"), u"2.5.0.12");
  // A folder exists but is not an executable, so it yields no version instead of an empty one.
  EXPECT_EQ(GetFileVersionText(dir.path()), std::nullopt);
}

TEST(SiblingVersionTest, AgentFolderIsOurOwn) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(GetAgentFolder(), self.substr(0, self.rfind('/')));
  char out[64] = "";
  // The test binary itself stands in for the agent executable here.
  const std::string name = self.substr(self.rfind('/') + 1);
  EXPECT_TRUE(GetSiblingVersion(name.c_str(), out, sizeof out));
  EXPECT_STREQ(out, KV_TEST_PROJECT_VERSION);
}

// The array from if_nameindex ends with an entry whose index is 0. A failed query counts as "not
// only loopback", which makes the caller skip instead of touching the network.
bool OnlyLoopback() {
  struct if_nameindex* list = ::if_nameindex();
  if (list == nullptr) return false;
  bool only = true;
  for (struct if_nameindex* i = list; i->if_index != 0; ++i) only = only && std::strcmp(i->if_name, "lo") == 0;
  ::if_freenameindex(list);
  return only;
}

// Needs the private namespace of the test run: it adds interfaces, so it refuses to run anywhere that
// has more than loopback.
TEST(MacAddressTest, FirstInterfaceWithHardwareAddress) {
  if (!OnlyLoopback()) GTEST_SKIP() << "not in a private network namespace";
  std::u16string mac = u"unchanged";
  EXPECT_FALSE(GetMacAddressText(mac));  // loopback has no hardware address
  EXPECT_EQ(mac, u"unchanged");
  if (std::system("ip link add kvfirst address 02:00:5e:0a:bc:01 type bridge 2>/dev/null") != 0)
    GTEST_SKIP() << "cannot add interfaces here";
  // The first bridge could be added, so the rights are there and a failure now is a real error,
  // not a reason to skip.
  ASSERT_EQ(std::system("ip link add kvsecond address 0e:11:22:33:44:55 type bridge"), 0);
  // Both bridges qualify; the one created first must win, with its lower-case digits turned into
  // upper case.
  EXPECT_TRUE(GetMacAddressText(mac));
  EXPECT_EQ(mac, u"02:00:5E:0A:BC:01");
  // With the first bridge gone, the search has to move on to the second.
  std::system("ip link del kvfirst");
  EXPECT_TRUE(GetMacAddressText(mac));
  EXPECT_EQ(mac, u"0E:11:22:33:44:55");
  std::system("ip link del kvsecond");
}

// Runs `body` in a child with a host name of its own (UTS namespace); the exit code is the result.
int WithHostName(const char* name, const std::function<int()>& body) {
  const pid_t child = ::fork();
  // 77 means that the environment cannot run the check, here and in the child below, so `body`
  // must not use it for a result of its own.
  if (child < 0) return 77;
  if (child == 0) {
    // unshare runs after the fork, so only the child gets the new name. Leaving through _exit
    // skips the exit handlers and stream flushing inherited from the test process.
    if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(name, std::strlen(name)) != 0) ::_exit(77);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal has no exit code; 99 keeps it apart from the codes the bodies
  // return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(HostIpTest, ResolvesOrLeavesOutputAlone) {
  // The body returns 1 when the lookup fails and 2 when the text is wrong, so the reported number
  // tells which step broke.
  int result = WithHostName("localhost", []() {
    char out[50] = "";
    if (!GetHostIpText(out, sizeof out)) return 1;
    return std::strcmp(out, "127.0.0.1") == 0 ? 0 : 2;
  });
  if (result == 77) GTEST_SKIP() << "needs root for a UTS namespace";
  EXPECT_EQ(result, 0);
  // The .invalid domain is reserved and never resolves, so this exercises the failing path without
  // depending on the network's names.
  result = WithHostName("kv-no-such-host.invalid", []() {
    char out[50] = "prepared";
    if (GetHostIpText(out, sizeof out)) return 1;
    return std::strcmp(out, "prepared") == 0 ? 0 : 2;
  });
  EXPECT_EQ(result, 0);
  // The host's own name: a dotted quad when it resolves.
  char out[50] = "";
  if (GetHostIpText(out, sizeof out)) {
    unsigned a, b, c, d;
    char extra;
    // The trailing %c would raise the count to 5 if anything followed the fourth number, so
    // exactly 4 means nothing but the quad.
    EXPECT_EQ(std::sscanf(out, "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra), 4) << out;
  }
}

}  // namespace
