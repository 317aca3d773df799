/*
 * Lets several threads write and read one file through the profile functions at once, then checks
 * that each key arrived.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/profile/profile_file.h"
#include "tests/support/test_support.h"

namespace {

// Read-modify-write calls from several threads never lose each other's keys.
TEST(ProfileConcurrencyTest, ParallelWritersKeepEveryKey) {
  TempFolder folder;
  const std::string ini = folder.File("kv_agent.ini");
  constexpr int kThreads = 4;
  constexpr int kKeys = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ini, t]() {
      for (int k = 0; k < kKeys; ++k) {
        // Each key is unique and doubles as its value, so "T3K39" must read back as "T3K39".
        const std::string key = "T" + std::to_string(t) + "K" + std::to_string(k);
        ProfileWriteString(ini, "PRINTERS", key, std::string_view(key));
        ProfileReadSection(ini, "PRINTERS");
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads with 40 keys give 160; a lost update would leave fewer.
  EXPECT_EQ(ProfileKeyNames(ini, "PRINTERS").size(), static_cast<std::size_t>(kThreads * kKeys));
  EXPECT_EQ(ProfileReadString(ini, "PRINTERS", "T3K39"), "T3K39");
}

}  // namespace
