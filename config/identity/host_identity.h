#pragma once
// Small host queries behind the agent's identity towards the server: file versions of the agent's
// executables, the MAC address and the IPv4 address of the host. Stateless and thread-safe; every
// failure is silent and leaves the caller's output as it was.
#include <cstddef>
#include <optional>
#include <string>

// The "FileVersion" text of a Windows executable's version resource (first translation of the
// translation table), or the version note of one of our own ELF executables. std::nullopt when the file
// is missing, not an executable, has no version or is damaged; an empty text when the string table
// exists but has no "FileVersion".
std::optional<std::u16string> GetFileVersionText(const std::string& path);

// The folder of the running executable (no trailing slash).
std::string GetAgentFolder();

// Version of `exeName` in `folder` (default: the agent's folder) as UTF-8 into `out` (cut to
// outSize - 1 bytes). When `exeName` ends in ".exe" and no such file exists, the name without the
// suffix is tried, so the Linux builds of the siblings are found too. `out` is unchanged when there is
// no version. Returns true when `out` was written.
bool GetSiblingVersion(const char* exeName, char* out, std::size_t outSize);
bool GetSiblingVersion(const std::string& folder, const char* exeName, char* out, std::size_t outSize);

// "%02X:%02X:%02X:%02X:%02X:%02X" of the first interface (kernel order) that has a hardware address;
// `out` is unchanged when there is none.
bool GetMacAddressText(std::u16string& out);

// The first IPv4 address of the host's name (gethostname, "localhost" if that fails, then getaddrinfo)
// in dotted decimal into `out` (cut to outSize - 1 bytes); unchanged when the name does not resolve.
bool GetHostIpText(char* out, std::size_t outSize);
