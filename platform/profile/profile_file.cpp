/*
 * Reads and edits ini files as a list of lines that remember their exact bytes. A read loads and
 * parses the whole file afresh, finds the first matching section and then the key inside it;
 * nothing is cached between calls. A write does the same, changes the affected lines, joins them
 * again and replaces the file through a temporary one. Reading treats a file it cannot use as
 * empty, whereas writing stops there, so that unreadable content is not overwritten. The public
 * functions take the shared lock themselves or call one that does, and the helpers expect it to be
 * held.
 */
#include "platform/profile/profile_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "log/debug_log.h"

namespace {

// One lock for every profile call of the process: the callers add none of their own.
std::mutex& ProfileLock() {
  // Built on first use, which C++ makes thread-safe. The mutex is not recursive, so a function
  // holding it must not call another public function of this layer.
  static std::mutex lock;
  return lock;
}

// kOther covers blank lines, comments and text without a usable key; such lines are only carried
// along.
enum class LineKind { kOther, kSection, kKey };

// text and end together are the exact bytes of the line and the only parts written back; kind,
// name and value are derived from text for searching.
struct Line {
  std::string text;  // without its line end
  std::string end;   // "\n", "\r\n" or "" for a last line without one
  LineKind kind = LineKind::kOther;
  std::string name;  // section or key name, trimmed
  std::string value; // key value, trimmed and unquoted
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A carriage return counts as blank here because Parse removes just the one before a newline; a
// last line "a=1\r" without a newline still has its own.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Works on ASCII only and ignores the locale, so the bytes of multi-byte UTF-8 characters pass
// unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Gives a set key that is equal exactly when SameName holds, so the listings drop the same
// duplicates that lookups skip.
std::string Folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// Works on a view and leaves line.text alone, so the byte-order mark, blanks and quotes survive a
// rewrite. A line that fits neither form keeps kOther.
void Classify(Line& line, bool first) {
  std::string_view t = line.text;
  // A UTF-8 byte-order mark before the first line is not part of it.
  if (first && t.size() >= 3 && static_cast<unsigned char>(t[0]) == 0xef &&
      static_cast<unsigned char>(t[1]) == 0xbb && static_cast<unsigned char>(t[2]) == 0xbf)
    t.remove_prefix(3);
  t = Trim(t);
  if (t.empty() || t.front() == ';') return;
  if (t.front() == '[') {
    std::string_view name = t.substr(1);
    // Text after the bracket is ignored, and without a closing bracket the rest of the line is the
    // name: "[Agent" gives "Agent".
    const std::size_t close = name.find(']');
    if (close != std::string_view::npos) name = name.substr(0, close);
    line.kind = LineKind::kSection;
    line.name = std::string(Trim(name));
    return;
  }
  // The first equals sign splits the line, so "Eq=a=b" is key "Eq" with value "a=b".
  const std::size_t eq = t.find('=');
  if (eq == std::string_view::npos) return;
  const std::string_view key = Trim(t.substr(0, eq));
  if (key.empty()) return;
  std::string_view value = Trim(t.substr(eq + 1));
  // The length check keeps a lone quote from being taken as both ends of a pair. Blanks inside the
  // quotes stay, because trimming happened before they were removed.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  line.kind = LineKind::kKey;
  line.name = std::string(key);
  line.value = std::string(value);
}

// Joining text and end of all lines gives back the content exactly, which Serialize relies on.
// Empty content gives no lines.
std::vector<Line> Parse(const std::string& content) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  while (pos < content.size()) {
    const std::size_t nl = content.find('\n', pos);
    Line line;
    if (nl == std::string::npos) {
      line.text = content.substr(pos);
      pos = content.size();
    } else {
      std::size_t textEnd = nl;
      // For "ab\r\n" at position 0 the newline is at 3 and textEnd becomes 2, so text is "ab" and
      // end is "\r\n". The comparison with pos stops an empty line from looking at the byte before
      // it.
      if (textEnd > pos && content[textEnd - 1] == '\r') --textEnd;
      line.text = content.substr(pos, textEnd - pos);
      line.end = content.substr(textEnd, nl + 1 - textEnd);
      pos = nl + 1;
    }
    Classify(line, lines.empty());
    lines.push_back(std::move(line));
  }
  return lines;
}

enum class ReadResult { kOk, kMissing, kFailed };

// Reads the whole file. A missing file is kMissing; anything unreadable, not a regular file or too big
// is kFailed, so that a write never replaces what it could not read.
ReadResult ReadWhole(const std::string& path, std::string& content, struct stat* info) {
  content.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadResult::kMissing;
    DebugLog("profile: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return ReadResult::kFailed;
  }
  struct stat st {};
  // Checks the opened descriptor rather than the path, so the answer concerns the very file that
  // is read below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    DebugLog("profile: %s is not a regular file\n", path.c_str());
    ::close(fd);
    return ReadResult::kFailed;
  }
  if (static_cast<unsigned long long>(st.st_size) > kProfileMaxFileSize) {
    DebugLog("profile: %s is too large (%lld bytes); ignored\n", path.c_str(),
             static_cast<long long>(st.st_size));
    ::close(fd);
    return ReadResult::kFailed;
  }
  if (info) *info = st;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      DebugLog("profile: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
      ::close(fd);
      content.clear();
      return ReadResult::kFailed;
    }
    if (n == 0) break;
    // The size is counted again because the file may grow after fstat, and some regular files,
    // such as those under /proc, report size 0.
    if (content.size() + static_cast<std::size_t>(n) > kProfileMaxFileSize) {
      DebugLog("profile: %s grew too large; ignored\n", path.c_str());
      ::close(fd);
      content.clear();
      return ReadResult::kFailed;
    }
    content.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ReadResult::kOk;
}

// For readers only: a missing file and a failed read both become an empty list. A write has to
// tell them apart and calls ReadWhole itself.
std::vector<Line> Load(const std::string& path) {
  std::string content;
  if (ReadWhole(path, content, nullptr) != ReadResult::kOk) return {};
  return Parse(content);
}

// [begin, end) of the first section named `section` (begin = its header line), or false.
bool FindSection(const std::vector<Line>& lines, std::string_view section, std::size_t& begin,
                 std::size_t& end) {
  // Keys ahead of the first header belong to no section and are not found. begin and end stay
  // untouched when the result is false.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].kind != LineKind::kSection || !SameName(lines[i].name, section)) continue;
    begin = i;
    end = i + 1;
    while (end < lines.size() && lines[end].kind != LineKind::kSection) ++end;
    return true;
  }
  return false;
}

// The result points into `lines`, so it is valid only while that vector lives unchanged.
const Line* FindKey(const std::vector<Line>& lines, std::string_view section, std::string_view key) {
  std::size_t begin = 0, end = 0;
  if (!FindSection(lines, section, begin, end)) return nullptr;
  for (std::size_t i = begin + 1; i < end; ++i)
    if (lines[i].kind == LineKind::kKey && SameName(lines[i].name, key)) return &lines[i];
  return nullptr;
}

bool HasLineBreakOrNul(std::string_view s) {
  // The length is given because the set itself contains a NUL, at which a plain literal would end.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Writes `content` to a temporary file beside `path` and renames it over `path`.
bool ReplaceFile(const std::string& path, const std::string& content, const struct stat* old) {
  std::string folder = ".";
  const std::size_t slash = path.rfind('/');
  // "a.ini" gives ".", "/a.ini" gives "/" and "/etc/a.ini" gives "/etc". The folder is needed only
  // for the flush at the end.
  if (slash != std::string::npos) folder = slash == 0 ? "/" : path.substr(0, slash);
  std::string temp = path + ".XXXXXX";
  // mkostemp overwrites the X characters in place, so it needs a writable buffer ending in NUL.
  // The name sits beside the target because rename cannot cross file systems.
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    DebugLog("profile: cannot create a temporary file beside %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  temp.assign(name.data());
  bool ok = true;
  // fchmod is not subject to the umask, so the old permission bits are carried over exactly.
  const mode_t mode = old ? (old->st_mode & 07777) : 0600;
  if (::fchmod(fd, mode) != 0) ok = false;
  if (ok && old && (old->st_uid != ::geteuid() || old->st_gid != ::getegid())) {
    // Keep the owner when we may (running as root); a refusal is no failure: the file becomes ours.
    const bool ownerKept = ::fchown(fd, old->st_uid, old->st_gid) == 0;
    static_cast<void>(ownerKept);
  }
  std::size_t done = 0;
  // write may take only part of the data, so the loop goes on from `done`; an interrupted call is
  // repeated.
  while (ok && done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename; otherwise a power loss could leave the new name
  // with missing content.
  if (ok && ::fsync(fd) != 0) ok = false;
  const int savedErrno = errno;
  if (::close(fd) != 0) ok = false;
  // Until this succeeds the old file is untouched, and every earlier failure ends in removing the
  // temporary file.
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    DebugLog("profile: cannot write %s: %s\n", path.c_str(), std::strerror(errno ? errno : savedErrno));
    ::unlink(temp.c_str());
    return false;
  }
  // Flushing the folder makes the rename itself durable. Its outcome does not change the result,
  // as the new file is already in place.
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

std::string Serialize(const std::vector<Line>& lines) {
  std::string out;
  std::size_t total = 0;
  for (const Line& l : lines) total += l.text.size() + l.end.size();
  out.reserve(total);
  for (const Line& l : lines) {
    out += l.text;
    out += l.end;
  }
  return out;
}

// The target of a symbolic link is rewritten, not the link replaced by a file.
std::string ResolvePath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // Renaming over a link would replace the link, so the real path is used. realpath allocates
    // the buffer here, and it is freed once copied.
    char* real = ::realpath(path.c_str(), nullptr);
    if (real) {
      std::string resolved(real);
      std::free(real);
      return resolved;
    }
  }
  return path;
}

}  // namespace

std::optional<std::string> ProfileReadString(const std::string& path, std::string_view section,
                                             std::string_view key) {
  std::lock_guard<std::mutex> guard(ProfileLock());
  const std::vector<Line> lines = Load(path);
  const Line* line = FindKey(lines, section, key);
  if (line == nullptr) return std::nullopt;
  return line->value;
}

std::string ProfileReadString(const std::string& path, std::string_view section, std::string_view key,
                              std::string_view defaultValue) {
  // No lock is taken here, because the called overload locks the same mutex.
  std::optional<std::string> value = ProfileReadString(path, section, key);
  return value ? *value : std::string(defaultValue);
}

int ProfileReadInt(const std::string& path, std::string_view section, std::string_view key,
                   int defaultValue) {
  const std::optional<std::string> value = ProfileReadString(path, section, key);
  if (!value) return defaultValue;
  // Removing quotes may have exposed blanks again, as in "\" 12\"", so the value is trimmed once
  // more.
  std::string_view s = Trim(*value);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  long long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    // Capping at 2147483648 after each digit keeps the next multiplication far from overflow. That
    // value negated is exactly INT_MIN; without a minus sign it is cut to INT_MAX below.
    if (n > static_cast<long long>(INT_MAX) + 1) n = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) n = -n;
  if (n > INT_MAX) n = INT_MAX;
  if (n < INT_MIN) n = INT_MIN;
  return static_cast<int>(n);
}

bool ProfileWriteString(const std::string& path, std::string_view section, std::string_view key,
                        std::optional<std::string_view> value) {
  // Names are compared in trimmed form, so they are also written trimmed: " A " becomes the header
  // "[A]".
  const std::string_view trimmedSection = Trim(section);
  const std::string_view trimmedKey = Trim(key);
  // Names and values that would split or merge lines are refused rather than written wrongly.
  if (trimmedSection.empty() || trimmedKey.empty() || HasLineBreakOrNul(section) || HasLineBreakOrNul(key) ||
      section.find(']') != std::string_view::npos || key.find('=') != std::string_view::npos ||
      trimmedKey.front() == '[' || trimmedKey.front() == ';' || (value && HasLineBreakOrNul(*value))) {
    DebugLog("profile: refused to write key \"%.*s\" of section \"%.*s\": invalid name or value\n",
             static_cast<int>(key.size() > 200 ? 200 : key.size()), key.data(),
             static_cast<int>(section.size() > 200 ? 200 : section.size()), section.data());
    return false;
  }

  // Held from reading to renaming, so that no other call in the process can change the file in
  // between.
  std::lock_guard<std::mutex> guard(ProfileLock());
  const std::string target = ResolvePath(path);
  std::string content;
  struct stat info {};
  const ReadResult read = ReadWhole(target, content, &info);
  // A missing file passes with empty content, and the section and key are then built from nothing.
  if (read == ReadResult::kFailed) return false;
  std::vector<Line> lines = Parse(content);

  std::string lineEnd = "\n";
  // The first line decides the line end used for added lines; a new file gets "\n".
  if (!lines.empty() && lines.front().end == "\r\n") lineEnd = "\r\n";

  std::size_t begin = 0, end = 0;
  const bool haveSection = FindSection(lines, trimmedSection, begin, end);
  if (!value) {
    if (!haveSection) return true;
    bool changed = false;
    // Runs backwards so that erasing does not shift lines still to be visited: with begin = 0 and
    // end = 4 it looks at 3, 2 and 1, not at the header.
    for (std::size_t i = end; i-- > begin + 1;) {
      if (lines[i].kind == LineKind::kKey && SameName(lines[i].name, trimmedKey)) {
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
        changed = true;
      }
    }
    // Nothing to delete counts as success without a rewrite, so a delete does not create a missing
    // file.
    if (!changed) return true;
  } else {
    Line entry;
    // The line is built anew with the caller's spelling of the key. name and value can stay empty,
    // since only text and end are serialised.
    entry.text = std::string(trimmedKey) + "=" + std::string(*value);
    entry.kind = LineKind::kKey;
    if (!haveSection) {
      // A last line without a line end would otherwise run together with the new header.
      if (!lines.empty() && lines.back().end.empty()) lines.back().end = lineEnd;
      Line header;
      header.text = "[" + std::string(trimmedSection) + "]";
      header.end = lineEnd;
      header.kind = LineKind::kSection;
      lines.push_back(std::move(header));
      entry.end = lineEnd;
      lines.push_back(std::move(entry));
    } else {
      // `end` stands for "not found". The search stops at the first match, the one a read returns.
      std::size_t existing = end;
      for (std::size_t i = begin + 1; i < end; ++i) {
        if (lines[i].kind == LineKind::kKey && SameName(lines[i].name, trimmedKey)) {
          existing = i;
          break;
        }
      }
      if (existing != end) {
        // A replaced line keeps its own line end, even none at the end of the file.
        entry.end = lines[existing].end.empty() ? std::string() : lines[existing].end;
        lines[existing] = std::move(entry);
      } else {
        // After the section's last non-blank line, so blank lines before the next section stay there.
        std::size_t at = end;
        while (at > begin + 1 && Trim(lines[at - 1].text).empty()) --at;
        // at - 1 is at least the header, so the index is valid in an empty section too. With the
        // header at 1, keys at 2 and 3, a blank line at 4 and the next header at 5, the entry goes
        // in at 4.
        if (lines[at - 1].end.empty()) lines[at - 1].end = lineEnd;
        entry.end = lineEnd;
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
      }
    }
  }
  const std::string updated = Serialize(lines);
  // A larger file would be refused by the next read, so it is stopped before the old one is
  // replaced.
  if (updated.size() > kProfileMaxFileSize) {
    DebugLog("profile: %s would grow beyond %zu bytes; not written\n", target.c_str(), kProfileMaxFileSize);
    return false;
  }
  // info is filled only after a successful read; null selects the permissions of a new file.
  return ReplaceFile(target, updated, read == ReadResult::kOk ? &info : nullptr);
}

std::vector<std::string> ProfileKeyNames(const std::string& path, std::string_view section) {
  std::vector<std::string> names;
  // ProfileReadSection takes the lock, so none is taken here. The temporary vector lives until the
  // loop ends, so its names can be moved out.
  for (auto& [name, value] : ProfileReadSection(path, section)) names.push_back(std::move(name));
  return names;
}

std::vector<std::pair<std::string, std::string>> ProfileReadSection(const std::string& path,
                                                                    std::string_view section) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::lock_guard<std::mutex> guard(ProfileLock());
  const std::vector<Line> lines = Load(path);
  std::size_t begin = 0, end = 0;
  if (!FindSection(lines, section, begin, end)) return pairs;
  std::unordered_set<std::string> seen;
  for (std::size_t i = begin + 1; i < end; ++i) {
    if (lines[i].kind != LineKind::kKey) continue;
    // insert reports whether the folded name is new; the pair itself keeps the spelling found in
    // the file.
    if (seen.insert(Folded(lines[i].name)).second) pairs.emplace_back(lines[i].name, lines[i].value);
  }
  return pairs;
}

std::vector<std::string> ProfileSectionNames(const std::string& path) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  std::lock_guard<std::mutex> guard(ProfileLock());
  for (const Line& line : Load(path)) {
    if (line.kind != LineKind::kSection) continue;
    if (seen.insert(Folded(line.name)).second) names.push_back(line.name);
  }
  return names;
}
