// The profile-file parser and writer over arbitrary file contents: reads never crash, and a write keeps
// the key readable afterwards while the other sections read as before.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/profile/profile_file.h"

namespace {

const std::string& FuzzPath() {
  static const std::string path = [] {
    // tmpfs when there is one: the writer's fsync then costs nothing.
    char name[] = "/dev/shm/kv-profile-fuzz-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) {
      std::snprintf(name, sizeof name, "%s", "/tmp/kv-profile-fuzz-XXXXXX");
      fd = ::mkstemp(name);
    }
    if (fd >= 0) ::close(fd);
    std::atexit([] { ::unlink(FuzzPath().c_str()); });
    return std::string(name);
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
