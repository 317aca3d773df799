/*
 * Turns .snmprec text into a list of OID and value entries that is sorted and free of duplicates,
 * ready for binary search. A file is read whole, split into lines, and each line is parsed by the
 * rule its type number selects. A bad line is counted and skipped, with the first reason kept, so
 * loading fails only when the file itself cannot be read. The functions share no state.
 */
#include "tools/snmp-responder/snmprec.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Two digits make one byte, in either case: "0aFF" gives 0A FF. Empty text succeeds with no bytes.
// After a failure, out may hold the bytes before the bad digit.
bool ParseHex(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  if (text.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t& out) {
  // The largest 64-bit number has 20 digits, so longer text is refused, even if it only has
  // leading zeros.
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v * 10 + d can neither pass max nor wrap. With max 4294967295
    // and v 429496729, digit 5 passes and digit 6 is refused. The subtraction needs max to be at
    // least 9.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

bool ParseSigned32(const std::string& text, int64_t& out) {
  if (text.empty()) return false;
  bool negative = text[0] == '-';
  uint64_t magnitude = 0;
  // The negative range reaches one further: -2147483648 is accepted, 2147483648 is not. A lone "-"
  // fails because no digits are left.
  if (!ParseUnsigned(negative ? text.substr(1) : text, negative ? 2147483648ull : 2147483647ull, magnitude)) {
    return false;
  }
  out = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

}  // namespace

bool OidLess(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

bool ParseSnmprecLine(const std::string& line, SnmprecEntry& entry, std::string& why) {
  size_t bar1 = line.find('|');
  size_t bar2 = bar1 == std::string::npos ? std::string::npos : line.find('|', bar1 + 1);
  if (bar2 == std::string::npos) {
    why = "not OID|TYPE|VALUE";
    return false;
  }
  std::string oidText = line.substr(0, bar1);
  std::string type = line.substr(bar1 + 1, bar2 - bar1 - 1);
  std::string value = line.substr(bar2 + 1);  // may itself contain '|'
  if (!snmpber::ParseOid(oidText.c_str(), entry.oid)) {
    why = "bad OID";
    return false;
  }
  snmpber::Value& v = entry.value;
  // Clears what an earlier use of the entry left behind. When false is returned, the entry may be
  // partly filled.
  v = snmpber::Value{};
  // The suffix is split off here, so "4x" is handled as type "4" with hex set.
  bool hex = !type.empty() && type.back() == 'x';
  if (hex) type.pop_back();
  uint64_t u = 0;
  if (type == "2" && !hex) {
    v.syntax = 2;
    if (!ParseSigned32(value, v.sNumber)) {
      why = "bad INTEGER";
      return false;
    }
  } else if (type == "4" || type == "68" || (type == "64" && hex)) {
    v.syntax = type == "4" ? 4 : type == "68" ? 68 : 64;
    if (hex) {
      if (!ParseHex(value, v.octets)) {
        why = "bad hexadecimal value";
        return false;
      }
    } else {
      v.octets.assign(value.begin(), value.end());
    }
    if (v.syntax == 64 && v.octets.size() != 4) {
      why = "IpAddress of other than 4 octets";
      return false;
    }
  } else if (type == "64") {
    v.syntax = 64;
    in_addr a{};
    if (inet_pton(AF_INET, value.c_str(), &a) == 1) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(&a.s_addr);
      v.octets.assign(p, p + 4);
    } else if (value.size() == 4) {
      v.octets.assign(value.begin(), value.end());  // the four octets themselves, as some recorders write them
    } else {
      why = "bad IpAddress";
      return false;
    }
  } else if (type == "5" && !hex) {
    // Any text after the second bar is ignored for this type.
    v.syntax = 5;
  } else if (type == "6" && !hex) {
    v.syntax = 6;
    if (!snmpber::ParseOid(value.c_str(), v.oid)) {
      why = "bad OBJECT IDENTIFIER value";
      return false;
    }
  } else if ((type == "65" || type == "66" || type == "67") && !hex) {
    v.syntax = std::atoi(type.c_str());
    if (!ParseUnsigned(value, 0xFFFFFFFFull, u)) {
      why = "bad unsigned 32-bit value";
      return false;
    }
    v.uNumber = u;
  } else if (type == "70" && !hex) {
    v.syntax = 70;
    if (!ParseUnsigned(value, ~uint64_t{0}, u)) {
      why = "bad Counter64";
      return false;
    }
    v.uNumber = u;
  } else {
    // Cut from the line again because type may have lost its "x": "2x" is reported as "2x", not
    // "2".
    why = "unknown type " + line.substr(bar1 + 1, bar2 - bar1 - 1);
    return false;
  }
  return true;
}

SnmprecRecording ParseSnmprecText(const std::string& text) {
  SnmprecRecording rec;
  std::istringstream in(text);
  std::string line;
  size_t number = 0;
  while (std::getline(in, line)) {
    // Blank and comment lines count too, so that firstError gives the line's position in the text.
    ++number;
    // Blanks around a line are not part of it (snmpsim reads recordings the same way).
    size_t first = line.find_first_not_of(" \t\r\v\f");
    size_t last = line.find_last_not_of(" \t\r\v\f");
    line = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
    if (line.empty() || line[0] == '#') continue;
    SnmprecEntry entry;
    std::string why;
    if (!ParseSnmprecLine(line, entry, why)) {
      if (rec.skippedLines++ == 0) rec.firstError = "line " + std::to_string(number) + ": " + why;
      continue;
    }
    rec.entries.push_back(std::move(entry));
  }
  // The stable sort keeps lines with equal OIDs in text order, and unique keeps the first of each
  // run. With a plain sort, which repeated line wins would be left to chance.
  std::stable_sort(rec.entries.begin(), rec.entries.end(),
                   [](const SnmprecEntry& a, const SnmprecEntry& b) { return OidLess(a.oid, b.oid); });
  auto last = std::unique(rec.entries.begin(), rec.entries.end(),
                          [](const SnmprecEntry& a, const SnmprecEntry& b) { return a.oid == b.oid; });
  rec.entries.erase(last, rec.entries.end());
  return rec;
}

bool LoadSnmprecFile(const std::string& path, SnmprecRecording& recording, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot open " + path;
    return false;
  }
  std::ostringstream text;
  text << file.rdbuf();
  // An empty file sets a failure flag on text only, not on file, and so loads as a recording
  // without entries.
  if (file.bad()) {
    error = "cannot read " + path;
    return false;
  }
  recording = ParseSnmprecText(text.str());
  return true;
}
