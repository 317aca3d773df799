/*
 * Writes, finds and removes systemd unit files, and works out the unit folder and the path of the
 * running program. The functions keep no state between calls; creating, testing and deleting meet
 * through one path builder, so they agree on the file for a given folder and name. Creation leaves
 * either a whole file or an error.
 */
#include "platform/service/unit_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

std::string UnitPath(const std::string& folder, const std::string& name) {
  return folder + "/" + name + ".service";
}

// ExecStart takes a quoted word; specifiers (%) and variables ($) are expanded by the manager, so they
// are doubled. Quotes, backslashes and control characters are refused rather than escaped.
bool QuoteExecPath(const std::string& path, std::string& out) {
  out = "\"";
  for (char c : path) {
    // Where char is signed, bytes from 0x80 up would be negative and look like control characters;
    // the cast lets UTF-8 paths through.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '"' || c == '\\') return false;
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  out += '"';
  return true;
}

}  // namespace

std::string UnitFolder() {
  const char* folder = std::getenv("KV_SYSTEMD_UNIT_DIR");
  if (folder != nullptr && folder[0] != '\0') return folder;
  return "/etc/systemd/system";
}

int OpenUnitFolder(const std::string& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // Adding or removing an entry in a folder takes both write and search permission.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return errno;
  return 0;
}

int CreateUnitFile(const std::string& folder, const std::string& name, const std::string& exePath) {
  std::string quoted;
  if (!QuoteExecPath(exePath, quoted)) return EINVAL;
  std::string text =
      "[Unit]\n"
      "Description=" + name + "\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart=" + quoted + "\n"
      "KillMode=mixed\n"
      "TimeoutStopSec=300\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  std::string path = UnitPath(folder, name);
  // O_EXCL makes the existence test and the creation one step, so the unlinks below remove a file
  // this call made.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // Saved first, as close and unlink can overwrite errno.
      int error = errno != 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return error;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  // Some file systems report a failed write only at close, so the file is not kept then either.
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(path.c_str());
    return error;
  }
  return 0;
}

bool UnitFileExists(const std::string& folder, const std::string& name) {
  return ::access(UnitPath(folder, name).c_str(), F_OK) == 0;
}

int DeleteUnitFile(const std::string& folder, const std::string& name) {
  return ::unlink(UnitPath(folder, name).c_str()) == 0 ? 0 : errno;
}

std::string ExecutablePath() {
  char buffer[4096];
  ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return {};
  // readlink cuts long paths without an error, so a result of 4095 bytes may be incomplete and is
  // refused.
  if (static_cast<std::size_t>(length) >= sizeof buffer - 1) {
    errno = ENAMETOOLONG;
    return {};
  }
  return std::string(buffer, static_cast<std::size_t>(length));
}
