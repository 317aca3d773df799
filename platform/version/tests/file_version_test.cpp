/*
 * Checks the version readers against PE images built in memory, the running test executable and
 * files that carry no version. The PE cases cover the choice of string table, the difference
 * between an empty text and no value, and damaged input. The ELF cases need Linux's /proc/self/exe
 * and a test binary that carries the version note. Calls whose result is cast to void only have to
 * return.
 */
#include "platform/version/file_version.h"

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "platform/version/tests/pe_fixture.h"

namespace {

using namespace pe_fixture;

std::optional<std::u16string> Read(const Bytes& b) { return ReadPeFileVersion(b.data(), b.size()); }

// The table for 0x0412 stands first, so a reader that simply took the first table would fail the
// first expectation below.
const std::vector<Table> kTwoTables = {
    {"041204b0", {{"CompanyName", "K"}, {"FileVersion", "9.9.9.9"}}},
    {"040904b0", {{"CompanyName", "K"}, {"FileVersion", "3.2.1.0"}, {"ProductVersion", "3.2"}}},
};

TEST(PeFileVersionTest, FirstTranslationChoosesTheTable) {
  EXPECT_EQ(Read(PeFile(VersionInfo(kTwoTables, {{0x0409, 0x04B0}, {0x0412, 0x04B0}}))), u"3.2.1.0");
  EXPECT_EQ(Read(PeFile(VersionInfo(kTwoTables, {{0x0412, 0x04B0}, {0x0409, 0x04B0}}))), u"9.9.9.9");
  EXPECT_EQ(Read(PeFile(VersionInfo(kTwoTables, {{0x0409, 0x04B0}}), /*pe32plus=*/true)), u"3.2.1.0");
}

TEST(PeFileVersionTest, MissingPieces) {
  // Table named by the translation is absent, or lacks FileVersion: an empty text.
  EXPECT_EQ(Read(PeFile(VersionInfo(kTwoTables, {{0x0407, 0x04E4}}))), u"");
  EXPECT_EQ(Read(PeFile(VersionInfo({{"040904b0", {{"CompanyName", "K"}}}}, {{0x0409, 0x04B0}}))), u"");
  // No translation table, an empty one, no version resource, no resources at all: none.
  EXPECT_EQ(Read(PeFile(VersionInfo(kTwoTables, {}, /*withVarFileInfo=*/false))), std::nullopt);
  // The Translation node exists here but its value is 0 bytes long, less than one pair.
  EXPECT_EQ(Read(PeFile(VersionInfo(kTwoTables, {}))), std::nullopt);
  EXPECT_EQ(Read(PeFile(VersionInfo(kTwoTables, {{0x0409, 0x04B0}}), false, /*resourceType=*/3)), std::nullopt);
  EXPECT_EQ(Read(PeFile({})), std::nullopt);
  // Passes the "MZ" check, then fails because the header offset at 0x3c is outside the 4 bytes.
  const Bytes notPe = {'M', 'Z', 0, 0};
  EXPECT_EQ(Read(notPe), std::nullopt);
  // The stated size of 100 must not count when the pointer is null.
  EXPECT_EQ(ReadPeFileVersion(nullptr, 100), std::nullopt);
}

// Every truncation and random damage of a good file gives a defined answer without reading outside
// the bytes (the sanitizer builds check the latter).
TEST(PeFileVersionTest, TruncatedAndCorruptFiles) {
  const Bytes good = PeFile(VersionInfo(kTwoTables, {{0x0409, 0x04B0}}));
  ASSERT_EQ(Read(good), u"3.2.1.0");
  for (std::size_t n = 0; n < good.size(); ++n) {
    const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    const auto text = Read(cut);
    EXPECT_TRUE(!text || text->size() <= 7) << n;
  }
  // The fixed seed repeats the same damage on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    Bytes damaged = good;
    for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips)
      damaged[rng() % damaged.size()] = static_cast<uint8_t>(rng());
    (void)Read(damaged);
  }
}

TEST(FileVersionTest, OwnExecutableCarriesTheProjectVersion) {
  // The size less one leaves out the terminating NUL; the range constructor widens each char.
  const std::u16string expected(KV_TEST_PROJECT_VERSION, KV_TEST_PROJECT_VERSION + sizeof(KV_TEST_PROJECT_VERSION) - 1);
  EXPECT_EQ(ReadFileVersion("/proc/self/exe"), expected);

  // Damaged copies of our own ELF never crash the reader.
  std::ifstream in("/proc/self/exe", std::ios::binary);
  const Bytes self((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(self.size(), 1000u);
  EXPECT_EQ(ReadElfVersionNote(self.data(), self.size()), expected);
  // The sizes lie around the limits of the header: 16 bytes of identification and 64 for a whole
  // 64-bit header.
  for (std::size_t n : {std::size_t{0}, std::size_t{4}, std::size_t{16}, std::size_t{63}, std::size_t{64},
                        std::size_t{200}, self.size() / 2, self.size() - 1})
    (void)ReadElfVersionNote(self.data(), n);
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    Bytes damaged(self.begin(), self.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(self.size(), 8192)));
    // Damage stays within the first 64 bytes, where the table offsets, entry sizes and counts are.
    for (int flips = 0; flips < 4; ++flips) damaged[rng() % 64] = static_cast<uint8_t>(rng());
    (void)ReadElfVersionNote(damaged.data(), damaged.size());
  }
}

TEST(FileVersionTest, FilesWithoutVersion) {
  const std::string folder = testing::TempDir() + "kv-version-test";
  std::filesystem::create_directories(folder);
  const std::string text = folder + "/plain.txt";
  // The temporary stream closes at the end of the statement, so the text is on file before it is
  // read.
  std::ofstream(text) << "no executable";
  const std::string empty = folder + "/empty.exe";
  std::ofstream(empty).flush();
  // The four cases stop at different points: the ELF magic, the size check, the file type check
  // and open.
  EXPECT_EQ(ReadFileVersion(text), std::nullopt);
  EXPECT_EQ(ReadFileVersion(empty), std::nullopt);
  EXPECT_EQ(ReadFileVersion(folder), std::nullopt);  // a directory
  EXPECT_EQ(ReadFileVersion(folder + "/absent.exe"), std::nullopt);
  std::filesystem::remove_all(folder);
}

}  // namespace
