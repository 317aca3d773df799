// The profile-file parser and writer over arbitrary file contents: reads never crash, and a write keeps
// the key readable afterwards while the other sections read as before.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/profile/profile_file.h"

namespace {

// One scratch file per fuzzing process, in a folder of its own (tmpfs when there is one: the writer's
// fsync then costs nothing). libFuzzer ends without running exit handlers, so files of processes that
// are gone are removed at the next start instead.
const std::string& FuzzPath() {
  static const std::string path = [] {
    std::string folder = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/kv-profile-fuzz" : "/tmp/kv-profile-fuzz";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      const long pid = std::strtol(entry.path().stem().c_str(), nullptr, 10);
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) std::filesystem::remove(entry.path(), ec);
    }
    return folder + "/" + std::to_string(::getpid()) + ".ini";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = FuzzPath();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto sections = ProfileSectionNames(path);
  for (const std::string& section : sections) {
    for (const auto& [key, value] : ProfileReadSection(path, section))
      if (ProfileReadString(path, section, key) != value) std::abort();
  }
  const auto printersBefore = ProfileReadSection(path, "PRINTERS");
  ProfileReadInt(path, "AGENT", "debug", 0);
  if (!ProfileWriteString(path, "AGENT", "DeviceSN", std::string_view("KV-FUZZ"))) std::abort();
  if (ProfileReadString(path, "agent", "devicesn") != "KV-FUZZ") std::abort();
  if (ProfileReadSection(path, "PRINTERS") != printersBefore) std::abort();
  if (!ProfileWriteString(path, "AGENT", "DeviceSN", std::nullopt)) std::abort();
  if (ProfileReadString(path, "AGENT", "DeviceSN").has_value()) std::abort();
  return 0;
}
