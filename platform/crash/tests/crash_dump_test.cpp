/*
 * Checks the crash dump code from outside: one test pins down the dump's file name, and a
 * parameterised test runs a separate program that fails on purpose and then reads what it left
 * behind. Each run copies that program into a fresh folder, starts it, waits for it to end and
 * looks for the dump there. The dump is read as raw bytes at the fixed offsets of the minidump
 * format, through small helpers that give 0 beyond the end. The later checks build on the stream
 * directory, which is therefore read and bounds-checked first.
 */
#include "platform/crash/crash_dump.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// tm_year counts from 1900 and tm_mon from 0, so tm_mon = 2 must appear as "03"; the small values
// show the zero padding, the second set the upper ends.
TEST(CrashDumpNameTest, LocalTimeIsWrittenWithPaddedFields) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 14;
  t.tm_min = 7;
  t.tm_sec = 9;
  EXPECT_EQ(FormatDumpFileName("/opt/kv/", t), "/opt/kv/2024.03.05.14.07.09.dmp");
  t.tm_year = 1999 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 59;
  EXPECT_EQ(FormatDumpFileName("/x/", t), "/x/1999.12.31.23.59.59.dmp");
  std::string now = MakeDumpFileName();
  // The clock moves on, so only the shape is checked: a four-digit year and five two-digit fields.
  EXPECT_TRUE(std::regex_match(now, std::regex(".*/[0-9]{4}(\\.[0-9]{2}){5}\\.dmp"))) << now;
}

// Copies with memcpy because offsets in a dump need not be aligned. An offset past the end gives
// 0, so a short dump fails an expectation instead of being read out of bounds.
uint32_t U32(const std::string& d, std::size_t at) {
  uint32_t v = 0;
  if (at + 4 <= d.size()) std::memcpy(&v, d.data() + at, 4);
  return v;
}
uint64_t U64(const std::string& d, std::size_t at) {
  uint64_t v = 0;
  if (at + 8 <= d.size()) std::memcpy(&v, d.data() + at, 8);
  return v;
}
// A minidump string is a byte count followed by UTF-16 units. Only the low byte of each unit is
// kept, which is enough for ASCII paths: a count of 4 reads the bytes at rva + 4 and rva + 6 and
// gives two characters.
std::string DumpString(const std::string& d, uint32_t rva) {
  uint32_t bytes = U32(d, rva);
  std::string out;
  for (uint32_t i = 0; i < bytes && rva + 4 + i + 1 < d.size(); i += 2) out += d[rva + 4 + i];
  return out;
}

class CrashChildTest : public ::testing::TestWithParam<std::pair<const char*, int>> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kv-crash-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    // The dump appears beside the executable, so a private copy keeps the runs apart and lets the
    // test count dumps.
    child_ = folder_ + "/crash_child";
    fs::copy_file(CRASH_CHILD_PATH, child_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Gives the child's exit code, 1000 plus the signal number if a signal ended it (1006 for an
  // uncaught abort), or -1 if it could not be started.
  int Run(const char* how) {
    std::vector<std::string> args = {child_, how};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, child_.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }

  std::vector<fs::path> Dumps() {
    std::vector<fs::path> dumps;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      if (entry.path().extension() == ".dmp") dumps.push_back(entry.path());
    }
    return dumps;
  }

  std::string folder_;
  std::string child_;
};

// The child ends with exit code 0 and leaves one dump beside its executable: a minidump whose exception,
// thread, context, module and memory-map streams describe the failure.
TEST_P(CrashChildTest, FailureLeavesAMinidumpAndExitCodeZero) {
  auto [how, signal_number] = GetParam();
  std::time_t before = std::time(nullptr);
  ASSERT_EQ(Run(how), 0);
  std::vector<fs::path> dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  std::string name = dumps[0].filename().string();
  ASSERT_TRUE(std::regex_match(name, std::regex("[0-9]{4}(\\.[0-9]{2}){5}\\.dmp"))) << name;
  std::tm local{};
  localtime_r(&before, &local);
  // Only the year is compared, since the seconds may have moved on before the child named its
  // dump.
  EXPECT_EQ(name.substr(0, 4), std::to_string(local.tm_year + 1900));

  struct stat st{};
  ASSERT_EQ(stat(dumps[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ifstream in(dumps[0], std::ios::binary);
  std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(d.size(), 32u);
  EXPECT_EQ(d.substr(0, 4), "MDMP");
  // The low 16 bits hold the format version; the high ones are left to the writer and ignored.
  EXPECT_EQ(U32(d, 4) & 0xFFFF, 0xa793u);
  uint32_t streams = U32(d, 8);
  uint32_t directory = U32(d, 12);
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> by_type;  // type -> (size, rva)
  for (uint32_t i = 0; i < streams; ++i) {
    // A directory entry is 12 bytes: type, size, offset. The bounds check adds in 64 bits so that
    // a large offset plus size cannot wrap round.
    std::size_t at = directory + 12 * i;
    by_type[U32(d, at)] = {U32(d, at + 4), U32(d, at + 8)};
    ASSERT_LE(static_cast<uint64_t>(U32(d, at + 8)) + U32(d, at + 4), d.size());
  }
  for (uint32_t type : {3u, 4u, 5u, 6u, 7u, 10u, 15u, 0x47670009u}) EXPECT_TRUE(by_type.count(type)) << type;

  uint32_t exception = by_type[6].second;
  EXPECT_EQ(U32(d, exception + 8), static_cast<uint32_t>(signal_number));
  uint32_t thread_list = by_type[3].second;
  ASSERT_EQ(U32(d, thread_list), 1u);
  EXPECT_EQ(U32(d, thread_list + 4), U32(d, exception)) << "the failing thread is the listed one";
  EXPECT_GT(U32(d, thread_list + 4 + 32), 0u) << "stack memory captured";
  // The context's size and offset follow the exception record, which begins at 8 and is 152 bytes
  // long, hence 160 and 164.
  uint32_t context_rva = U32(d, exception + 164);
  ASSERT_EQ(U32(d, exception + 160), 1232u);
  EXPECT_EQ(U32(d, context_rva + 48), 0x0010000Fu);
  uint64_t rip = U64(d, context_rva + 248);
  // The general registers start at 120 in the order rax, rcx, rdx, rbx, rsp, so rsp is number 4,
  // at 152.
  uint64_t rsp = U64(d, context_rva + 120 + 8 * 4);
  EXPECT_NE(rip, 0u);
  uint64_t stack_start = U64(d, thread_list + 4 + 24);
  EXPECT_GE(rsp, stack_start);

  uint32_t modules = by_type[4].second;
  uint32_t module_count = U32(d, modules);
  bool found_child = false, rip_in_module = false;
  for (uint32_t i = 0; i < module_count; ++i) {
    // Module entries are 108 bytes each and start after the 4-byte count.
    std::size_t m = modules + 4 + 108 * i;
    uint64_t base = U64(d, m);
    uint32_t size = U32(d, m + 8);
    if (DumpString(d, U32(d, m + 20)) == fs::canonical(child_).string()) {
      found_child = true;
      // Its CodeView record carries the GNU build id, so symbol stores can find it.
      ASSERT_GT(U32(d, m + 76), 4u);
      EXPECT_EQ(d.substr(U32(d, m + 80), 4), "LEpB");
    }
    // For abort and raise the instruction pointer may lie in the C library, so every listed module
    // is accepted.
    if (rip >= base && rip < base + size) rip_in_module = true;
  }
  EXPECT_TRUE(found_child);
  EXPECT_TRUE(rip_in_module);

  std::string summary = d.substr(by_type[10].second, by_type[10].first);
  EXPECT_EQ(summary.rfind("signal " + std::to_string(signal_number) + " ", 0), 0u) << summary;
  EXPECT_NE(summary.find("rip=0x"), std::string::npos);
  EXPECT_NE(summary.find("backtrace:\n#0 0x"), std::string::npos);
  EXPECT_NE(summary.find("crash_child+0x"), std::string::npos) << summary;
  std::string maps = d.substr(by_type[0x47670009].second, by_type[0x47670009].first);
  EXPECT_NE(maps.find(fs::canonical(child_).string()), std::string::npos);
}

// The numbers are those of SIGSEGV, SIGABRT and SIGFPE on Linux; the lambda makes the mode the
// suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Failures, CrashChildTest,
                         ::testing::Values(std::make_pair("segv", 11), std::make_pair("abort", 6),
                                           std::make_pair("fpe", 8)),
                         [](const auto& info) { return std::string(info.param.first); });

}  // namespace
