/*
 * Tests the profile functions against real files in a temporary folder, mostly by writing exact
 * bytes, making one call and comparing the whole file afterwards. The first tests cover parsing,
 * editing and refused input. The later ones cover failure: odd paths, a leftover temporary file, a
 * killed writer, a full disk and a read-only folder. Those that need a kill or a mount run the
 * work in a forked child, which reports through a pipe or its exit code.
 */
#include "platform/profile/profile_file.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

// A failed stat gives 0, which differs from each mode the tests expect.
unsigned FileMode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// folder_ has to be declared before ini_, whose initialiser uses it. Each test gets its own
// fixture object, and ini_ names a file that does not exist yet.
class ProfileFileTest : public ::testing::Test {
 protected:
  TempFolder folder_;
  std::string ini_ = folder_.File("kv_agent.ini");
};

// One file packs in the parsing rules: a byte-order mark before the first header, mixed line ends,
// repeated keys and sections, quotes, and a last line without a line end.
TEST_F(ProfileFileTest, ReadSemantics) {
  WriteFile(ini_,
            "\xef\xbb\xbf[Agent]\r\n"
            "DeviceSN = KV-001 \r\n"
            "deviceSN=shadowed\r\n"
            "; comment=not a key\r\n"
            "Quoted=\"  spaced  \"\r\n"
            "Single='x'\r\n"
            "Half=\"open\r\n"
            "Empty=\r\n"
            "Eq=a=b\r\n"
            "no equals sign\r\n"
            "[agent]\r\n"
            "Other=second section is shadowed\r\n"
            "DeviceSN=also shadowed\r\n"
            "  [ PRINTERS ]  \n"
            "P1=Kyocera|M2040\n"
            "Last=no line end");
  const std::pair<std::pair<const char*, const char*>, std::optional<std::string>> cases[] = {
      {{"AGENT", "devicesn"}, "KV-001"},
      {{"agent", "QUOTED"}, "  spaced  "},
      {{"agent", "Single"}, "x"},
      {{"agent", "Half"}, "\"open"},
      {{"agent", "Empty"}, ""},
      {{"agent", "Eq"}, "a=b"},
      {{"agent", "; comment"}, std::nullopt},
      {{"agent", "no equals sign"}, std::nullopt},
      {{"agent", "Other"}, std::nullopt},  // only the first [agent] counts
      {{"printers", "p1"}, "Kyocera|M2040"},
      {{"printers", "Last"}, "no line end"},
      {{"missing", "P1"}, std::nullopt},
  };
  for (const auto& [where, expected] : cases)
    EXPECT_EQ(ProfileReadString(ini_, where.first, where.second), expected) << where.first << "/" << where.second;
  EXPECT_EQ(ProfileReadString(ini_, "agent", "nothing", "dflt"), "dflt");
  EXPECT_EQ(ProfileReadString(folder_.File("absent.ini"), "agent", "DeviceSN"), std::nullopt);
  // The repeated "[agent]" is dropped and the first spelling is reported.
  EXPECT_EQ(ProfileSectionNames(ini_), (std::vector<std::string>{"Agent", "PRINTERS"}));
}

// An empty or non-numeric value gives 0; the default of 99 appears only for the absent key. The
// values beyond the int range must stop at its two ends.
TEST_F(ProfileFileTest, ReadInt) {
  WriteFile(ini_, "[a]\nplain=42\nneg=-7\nplus=+5\nlead=  12abc\nword=abc\nempty=\nbig=99999999999\n"
                  "small=-99999999999\n");
  const std::pair<const char*, int> cases[] = {{"plain", 42}, {"neg", -7},   {"plus", 5},
                                               {"lead", 12},  {"word", 0},   {"empty", 0},
                                               {"big", 2147483647}, {"small", -2147483647 - 1}, {"absent", 99}};
  for (const auto& [key, expected] : cases) EXPECT_EQ(ProfileReadInt(ini_, "A", key, 99), expected) << key;
}

TEST_F(ProfileFileTest, WriteCreatesFileSectionAndKey) {
  ASSERT_TRUE(ProfileWriteString(ini_, "AGENT", "DeviceSN", std::string_view("KV-9")));
  EXPECT_EQ(ReadFile(ini_), "[AGENT]\nDeviceSN=KV-9\n");
  EXPECT_EQ(FileMode(ini_), 0600u);
  ASSERT_TRUE(ProfileWriteString(ini_, "AGENT", "CSID", std::string_view("C1")));
  ASSERT_TRUE(ProfileWriteString(ini_, "PRINTERS", "SN1", std::string_view("a|b")));
  ASSERT_TRUE(ProfileWriteString(ini_, "agent", "devicesn", std::string_view("KV-10")));
  // CSID was added at the end of its own section, and the last write replaced the first key's line
  // in place, taking over the caller's lower-case spelling.
  EXPECT_EQ(ReadFile(ini_), "[AGENT]\ndevicesn=KV-10\nCSID=C1\n[PRINTERS]\nSN1=a|b\n");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()), {}), 1);
}

// CSID is replaced where it stands and mps_ver goes in before the blank line, so the gap ahead of
// the next section remains. "debug = 1" keeps its blanks because untouched lines are not rebuilt.
TEST_F(ProfileFileTest, WriteChangesOnlyItsLine) {
  const std::string before =
      "; settings of the agent\r\n"
      "[AGENT]\r\n"
      "debug = 1\r\n"
      "CSID=old\r\n"
      "\r\n"
      "[PRINTERS]\r\n"
      "A=1|2|3\r\n";
  WriteFile(ini_, before);
  ::chmod(ini_.c_str(), 0640);
  ASSERT_TRUE(ProfileWriteString(ini_, "agent", "CSID", std::string_view("new")));
  ASSERT_TRUE(ProfileWriteString(ini_, "AGENT", "mps_ver", std::string_view("1.0.0.1")));
  EXPECT_EQ(ReadFile(ini_),
            "; settings of the agent\r\n"
            "[AGENT]\r\n"
            "debug = 1\r\n"
            "CSID=new\r\n"
            "mps_ver=1.0.0.1\r\n"
            "\r\n"
            "[PRINTERS]\r\n"
            "A=1|2|3\r\n");
  // The file is a new one after each write, so the mode survives only because it is copied.
  EXPECT_EQ(FileMode(ini_), 0640u);
}

TEST_F(ProfileFileTest, DeleteKey) {
  WriteFile(ini_, "[P]\nA=1\nB=2\na=dup\nC=3\n[Q]\nA=other\n");
  ASSERT_TRUE(ProfileWriteString(ini_, "p", "A", std::nullopt));
  // Every occurrence goes, so the key reads as absent afterwards; other sections keep theirs.
  EXPECT_EQ(ReadFile(ini_), "[P]\nB=2\nC=3\n[Q]\nA=other\n");
  // Deleting what is absent succeeds, whether the key, the section or the file is missing, and
  // must not create a file.
  EXPECT_TRUE(ProfileWriteString(ini_, "P", "missing", std::nullopt));
  EXPECT_TRUE(ProfileWriteString(ini_, "nosection", "A", std::nullopt));
  EXPECT_EQ(ReadFile(ini_), "[P]\nB=2\nC=3\n[Q]\nA=other\n");
  EXPECT_TRUE(ProfileWriteString(folder_.File("none.ini"), "P", "A", std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(folder_.File("none.ini")));
}

TEST_F(ProfileFileTest, KeyListingAndSection) {
  // The commented line is no key, the blank line does not end the section, and "SN3=" counts as a
  // key with an empty value.
  WriteFile(ini_, "[PRINTERS]\nSN2=b\n;x=y\nsn1=a\nSN2=dup\n\nSN3=\n[Other]\nZ=z\n");
  EXPECT_EQ(ProfileKeyNames(ini_, "printers"), (std::vector<std::string>{"SN2", "sn1", "SN3"}));
  const auto pairs = ProfileReadSection(ini_, "PRINTERS");
  const std::vector<std::pair<std::string, std::string>> expected = {{"SN2", "b"}, {"sn1", "a"}, {"SN3", ""}};
  EXPECT_EQ(pairs, expected);
  EXPECT_TRUE(ProfileKeyNames(ini_, "missing").empty());
  EXPECT_TRUE(ProfileReadSection(folder_.File("absent.ini"), "PRINTERS").empty());
}

TEST_F(ProfileFileTest, RefusesNamesAndValuesThatWouldBreakLines) {
  WriteFile(ini_, "[A]\nk=v\n");
  const std::string before = ReadFile(ini_);
  EXPECT_FALSE(ProfileWriteString(ini_, "A", "k", std::string_view("two\nlines")));
  EXPECT_FALSE(ProfileWriteString(ini_, "A", "k", std::string_view("cr\rhere")));
  // The length of 8 is needed to carry the text past its embedded NUL: three letters, the NUL and
  // four more.
  EXPECT_FALSE(ProfileWriteString(ini_, "A", "k", std::string_view("nul\0byte", 8)));
  // "a=b=v" would read back as key "a", "[x]" as a section header, and "A]" as section "A", so
  // each is refused.
  EXPECT_FALSE(ProfileWriteString(ini_, "A", "a=b", std::string_view("v")));
  EXPECT_FALSE(ProfileWriteString(ini_, "A", "[x]", std::string_view("v")));
  EXPECT_FALSE(ProfileWriteString(ini_, "A]", "k", std::string_view("v")));
  EXPECT_FALSE(ProfileWriteString(ini_, "", "k", std::string_view("v")));
  EXPECT_FALSE(ProfileWriteString(ini_, "A", " ", std::string_view("v")));
  EXPECT_EQ(ReadFile(ini_), before);
}

// Binary garbage and a 100000-character line are kept byte for byte around a write.
TEST_F(ProfileFileTest, GarbageAndLongLinesSurviveWrites) {
  std::string garbage;
  // 131 is odd, so the low byte runs through all 256 values, 16 times in 4096 steps. NUL, line
  // breaks, brackets and equals signs therefore all occur.
  for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 131 + 7) & 0xff));
  const std::string longLine(100000, 'x');
  const std::string before = garbage + "\n[AGENT]\nLong=" + longLine + "\nKeep=1\n" + garbage;
  WriteFile(ini_, before);
  EXPECT_EQ(ProfileReadString(ini_, "AGENT", "Long"), longLine);
  ASSERT_TRUE(ProfileWriteString(ini_, "AGENT", "Keep", std::string_view("2")));
  const std::string after = ReadFile(ini_);
  EXPECT_EQ(after, garbage + "\n[AGENT]\nLong=" + longLine + "\nKeep=2\n" + garbage);
  EXPECT_EQ(ProfileReadString(ini_, "agent", "keep"), "2");
}

TEST_F(ProfileFileTest, OversizedFileIsNeitherParsedNorReplaced) {
  std::string big = "[AGENT]\nDeviceSN=X\n";
  // One byte over the limit. The file starts with a valid key, so the missing result shows that
  // the size alone decided.
  big.resize(kProfileMaxFileSize + 1, ';');
  WriteFile(ini_, big);
  EXPECT_EQ(ProfileReadString(ini_, "AGENT", "DeviceSN"), std::nullopt);
  EXPECT_FALSE(ProfileWriteString(ini_, "AGENT", "DeviceSN", std::string_view("Y")));
  EXPECT_EQ(std::filesystem::file_size(ini_), big.size());
}

TEST_F(ProfileFileTest, PathThatIsNotAFile) {
  const std::string dir = folder_.File("dir.ini");
  std::filesystem::create_directory(dir);
  // A directory can be opened for reading, so it is the regular-file check that turns it away.
  EXPECT_EQ(ProfileReadString(dir, "A", "k"), std::nullopt);
  EXPECT_FALSE(ProfileWriteString(dir, "A", "k", std::string_view("v")));
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  // The absent folder makes the file look merely missing; the write then fails when it creates its
  // temporary file.
  EXPECT_FALSE(ProfileWriteString(folder_.File("no/such/folder.ini"), "A", "k", std::string_view("v")));
}

TEST_F(ProfileFileTest, WriteThroughSymlinkKeepsTheLink) {
  const std::string real = folder_.File("real.ini");
  WriteFile(real, "[A]\nk=1\n");
  std::filesystem::create_symlink(real, ini_);
  // The rename must hit the link's target: a rename onto ini_ itself would leave a plain file
  // there and real.ini unchanged.
  ASSERT_TRUE(ProfileWriteString(ini_, "A", "k", std::string_view("2")));
  EXPECT_TRUE(std::filesystem::is_symlink(ini_));
  EXPECT_EQ(ReadFile(real), "[A]\nk=2\n");
}

// A crash between writing the temporary file and the rename leaves a stray temporary beside the old
// file; the old file still reads whole and the next write succeeds.
TEST_F(ProfileFileTest, StrayTemporaryFromACrash) {
  WriteFile(ini_, "[A]\nk=1\n");
  // Follows the temporary-name pattern, a dot and six characters. mkostemp picks an unused name,
  // so the leftover does not get in the way.
  WriteFile(ini_ + ".Ab12Cd", "[A]\nk=half");
  EXPECT_EQ(ProfileReadString(ini_, "A", "k"), "1");
  ASSERT_TRUE(ProfileWriteString(ini_, "A", "k", std::string_view("2")));
  EXPECT_EQ(ReadFile(ini_), "[A]\nk=2\n");
}

// A writer killed with SIGKILL at a random moment leaves either the old or the new file, never a
// mixture or an empty one.
TEST_F(ProfileFileTest, KillDuringWritesLeavesAWholeFile) {
  std::string base = "[AGENT]\nDeviceSN=KV-1\n[PRINTERS]\n";
  // The 300 lines make each rewrite longer, which gives the kill more chance to land inside one.
  for (int i = 0; i < 300; ++i) base += "SN" + std::to_string(i) + "=Maker|Model|SN|10.0.0.1|1|0|0|\n";
  WriteFile(ini_, base + "[COUNT]\nn=0\n");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child loops until it is killed, so it does not reach the checks below.
  if (child == 0) {
    ::close(ready[0]);
    for (int i = 1;; ++i) {
      ProfileWriteString(ini_, "COUNT", "n", std::string_view(std::to_string(i)));
      // The byte is sent only after the fifth write has returned.
      if (i == 5) (void)!::write(ready[1], "x", 1);
    }
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);  // the child has done a few writes and is mid-way in more
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  // The child had its own copy of the lock after fork, so being killed while holding it does not
  // block this read.
  const std::optional<std::string> n = ProfileReadString(ini_, "COUNT", "n");
  ASSERT_TRUE(n.has_value());
  // Write 5 was complete before the signal byte, so the counter cannot be lower.
  EXPECT_GE(std::stoi(*n), 5);
  // Rebuilding the expected text from the counter just read shows that the rest came through
  // unchanged, whichever write was last.
  EXPECT_EQ(ReadFile(ini_), base + "[COUNT]\nn=" + *n + "\n");
}

// Runs `body` in a child with a private mount namespace and a small tmpfs at `where`; the child's exit
// code is the result (0 = pass, 77 = cannot set up, anything else = failure).
int InPrivateTmpfs(const std::string& where, const char* options, const std::function<int()>& body) {
  // The child leaves through _exit, so it does not run the exit handlers or flush the output
  // buffers it inherited from the test program.
  const pid_t child = ::fork();
  if (child < 0) return 77;
  if (child == 0) {
    // The order matters: first a separate mount namespace, then private propagation for the whole
    // tree, and only then the tmpfs. Without the middle step the mount could spread to the
    // parent's namespace. It disappears with the child.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", where.c_str(), "tmpfs", 0, options) != 0)
      ::_exit(77);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // 99 means that a signal ended the child, so a crash is not mistaken for a pass or a skip.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(ProfileFileTest, DiskFullLeavesOldFileWhole) {
  const std::string ini = ini_;
  // The body returns a different number for each failed step, because a gtest failure recorded in
  // the forked child would not reach the parent.
  const int result = InPrivateTmpfs(folder_.path(), "size=64k,mode=0700", [&ini]() {
    // The padding makes a rewrite need about 20 KB. With the filler present that does not fit into
    // 64 KB; once it is removed, the old and the new copy fit side by side.
    std::string before = "[AGENT]\nDeviceSN=KV-1\nPad=" + std::string(20000, 'p') + "\n";
    WriteFile(ini, before);
    // Fill the rest of the file system.
    WriteFile(ini + ".filler", std::string(64 * 1024, 'f'));
    if (ProfileWriteString(ini, "AGENT", "DeviceSN", std::string_view("KV-2"))) return 1;
    if (ReadFile(ini) != before) return 2;
    // Two entries are expected, the ini file and the filler; a third would be a leftover temporary
    // file.
    if (std::distance(std::filesystem::directory_iterator(std::filesystem::path(ini).parent_path()), {}) != 2)
      return 3;  // the temporary file was removed
    std::filesystem::remove(ini + ".filler");
    if (!ProfileWriteString(ini, "AGENT", "DeviceSN", std::string_view("KV-2"))) return 4;
    return ProfileReadString(ini, "AGENT", "DeviceSN") == "KV-2" ? 0 : 5;
  });
  if (result == 77) GTEST_SKIP() << "needs root for a private tmpfs";
  EXPECT_EQ(result, 0);
}

TEST_F(ProfileFileTest, ReadOnlyFolderFailsCleanly) {
  const std::string ini = ini_;
  const std::string where = folder_.path();
  const int result = InPrivateTmpfs(where, "size=64k", [&ini, &where]() {
    const std::string before = "[AGENT]\nDeviceSN=KV-1\n";
    WriteFile(ini, before);
    // The file has to be written before the remount, since afterwards nothing can be created. A
    // refused remount counts as a missing precondition and skips the test.
    if (::mount(nullptr, where.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 77;
    if (ProfileWriteString(ini, "AGENT", "DeviceSN", std::string_view("KV-2"))) return 1;
    if (ReadFile(ini) != before) return 2;
    // Reading needs no write access to the folder, so the old value must still be found.
    return ProfileReadString(ini, "AGENT", "DeviceSN") == "KV-1" ? 0 : 3;
  });
  if (result == 77) GTEST_SKIP() << "needs root for a private tmpfs";
  EXPECT_EQ(result, 0);
}

}  // namespace
