#pragma once
// Our ini ("profile") file layer with the semantics the settings and printer-list code rely on:
//  - section and key names match without regard to ASCII letter case; the first match wins (a
//    repeated section or key is shadowed by the first one);
//  - values are trimmed of surrounding blanks, and one pair of matching surrounding quotes is removed;
//  - a write creates the file, the section and the key as needed and changes nothing else in the file
//    (other lines, their order and their line ends are kept byte for byte);
//  - a write without a value (std::nullopt) deletes the key;
//  - text is UTF-8.
// Every write replaces the file atomically: the new text goes to a temporary file in the same folder,
// is flushed with fsync and renamed over the old one, keeping the old file's permissions (0600 for a
// new file). A write that fails leaves the old file whole and returns false.
// All calls of the process are serialised by one lock, so a read never sees half of a write and two
// read-modify-write calls never lose each other's change.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Files above this size are not parsed (read as empty) and not rewritten (the write fails), so a
// runaway or foreign file is never truncated.
inline constexpr std::size_t kProfileMaxFileSize = 16u * 1024u * 1024u;

// The value of `key` in `section`, or std::nullopt when the file, section or key is missing.
std::optional<std::string> ProfileReadString(const std::string& path, std::string_view section,
                                             std::string_view key);

// As above with a default for a missing key.
std::string ProfileReadString(const std::string& path, std::string_view section, std::string_view key,
                              std::string_view defaultValue);

// Integer value: optional blanks, an optional sign and the leading decimal digits ("12abc" is 12,
// "abc" is 0); a missing key gives `defaultValue`. Out-of-range values saturate.
int ProfileReadInt(const std::string& path, std::string_view section, std::string_view key,
                   int defaultValue);

// Writes `value` under `key` (std::nullopt deletes every occurrence of the key in the section).
// Returns true when the file now holds the change.
bool ProfileWriteString(const std::string& path, std::string_view section, std::string_view key,
                        std::optional<std::string_view> value);

// The key names of `section`, in file order, each name once (the first occurrence).
std::vector<std::string> ProfileKeyNames(const std::string& path, std::string_view section);

// The key/value pairs of `section`, in file order, each key once (first occurrence wins).
std::vector<std::pair<std::string, std::string>> ProfileReadSection(const std::string& path,
                                                                    std::string_view section);

// The section names of the file, in file order, each once.
std::vector<std::string> ProfileSectionNames(const std::string& path);
