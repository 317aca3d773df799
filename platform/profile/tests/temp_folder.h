/*
 * Gives tests a private directory, which lives as long as its TempFolder object, and small helpers
 * to write, read and inspect files. File() builds the paths that are handed to those helpers.
 */
#pragma once
// A fresh folder under /tmp for one test, removed with everything in it afterwards.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class TempFolder {
 public:
  TempFolder() {
    char name[] = "/tmp/kv-test-XXXXXX";
    path_ = ::mkdtemp(name) ? name : "";
  }
  ~TempFolder() {
    std::error_code ec;
    // Owner rights come back first, since removal needs write and search permission on the folder.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline unsigned FileMode(const std::string& path) {
  struct stat st {};
  // Keeps the permission, set-id and sticky bits: 0100644 gives 0644.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
