/*
 * Answers each query by asking the kernel, the file system or the resolver at the moment of the
 * call. For versions, the short GetSiblingVersion gets its folder from GetAgentFolder and passes
 * on to the longer one, which settles on a file, has GetFileVersionText read it and sends the
 * converted text through CopyOut. GetHostIpText ends in CopyOut too, while GetMacAddressText
 * assigns a UTF-16 string. Output is written only after a query has succeeded, so failure paths
 * have nothing to restore.
 */
#include "config/identity/host_identity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/text/utf_convert.h"
#include "platform/version/file_version.h"

namespace {

void CopyOut(char* out, std::size_t outSize, const std::string& text) {
  if (out == nullptr || outSize == 0) return;
  std::size_t n = text.size() < outSize - 1 ? text.size() : outSize - 1;
  // Do not leave half a UTF-8 sequence at the cut.
  if (n < text.size())
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80) --n;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::u16string> GetFileVersionText(const std::string& path) { return ReadFileVersion(path); }

std::string GetAgentFolder() {
  char buffer[4096];
  // readlink adds no terminator, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  std::string path(buffer, static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // An executable directly under the root would otherwise give an empty folder.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool GetSiblingVersion(const char* exeName, char* out, std::size_t outSize) {
  return GetSiblingVersion(GetAgentFolder(), exeName, out, outSize);
}

bool GetSiblingVersion(const std::string& folder, const char* exeName, char* out, std::size_t outSize) {
  if (exeName == nullptr || *exeName == '\0' || out == nullptr || outSize == 0) return false;
  std::string name(exeName);
  std::string path = folder + "/" + name;
  const std::string suffix = ".exe";
  // The name as given wins if it exists. The size test keeps a bare ".exe" from shrinking to an
  // empty name, which would make the path the folder itself.
  if (!Exists(path) && name.size() > suffix.size()) {
    std::string tail = name.substr(name.size() - suffix.size());
    for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (tail == suffix) path = folder + "/" + name.substr(0, name.size() - suffix.size());
  }
  const std::optional<std::u16string> version = GetFileVersionText(path);
  if (!version) return false;
  // An empty version text still counts as found: out becomes "" and the result is true.
  CopyOut(out, outSize, Utf16ToUtf8(version->data(), version->size()));
  return true;
}

bool GetMacAddressText(std::u16string& out) {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (struct ifaddrs* ifa = list; ifa != nullptr && !found; ifa = ifa->ifa_next) {
    // On Linux, getifaddrs reports hardware addresses in the AF_PACKET entries; ifa_addr may be
    // null and must be tested first.
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(ifa->ifa_addr);
    if (ll->sll_halen < 6) continue;
    // Loopback reports an all-zero address: it has no hardware address, as on Windows.
    bool allZero = true;
    for (int i = 0; i < 6; ++i) allZero = allZero && ll->sll_addr[i] == 0;
    if (allZero || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
    char text[24];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", ll->sll_addr[0], ll->sll_addr[1],
                  ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
    out = Utf8ToUtf16(text, std::strlen(text));
    found = true;
  }
  ::freeifaddrs(list);
  return found;
}

bool GetHostIpText(char* out, std::size_t outSize) {
  char host[256] = "localhost";
  if (::gethostname(host, sizeof host) != 0) std::snprintf(host, sizeof host, "%s", "localhost");
  // gethostname need not terminate a name it had to truncate.
  host[sizeof host - 1] = '\0';
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* answer = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &answer) != 0 || answer == nullptr) return false;
  bool ok = false;
  for (struct addrinfo* a = answer; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const struct sockaddr_in*>(a->ai_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
    CopyOut(out, outSize, text);
    ok = true;
    break;
  }
  ::freeaddrinfo(answer);
  return ok;
}
