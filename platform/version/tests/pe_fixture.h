#pragma once
// Builds small PE files with a version resource in memory, so the tests need no binary fixtures.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pe_fixture {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, std::size_t at, uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(Bytes& b, std::size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v));
  Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
inline void Pad4(Bytes& b) {
  while (b.size() % 4) b.push_back(0);
}

// One VS_VERSIONINFO-style node: {wLength, wValueLength, wType, szKey, pad, Value, pad, Children}.
// `valueLength` is what the header states (characters for text, bytes for binary).
inline Bytes Node(const std::string& key, uint16_t type, const Bytes& value, uint16_t valueLength,
                  const std::vector<Bytes>& children = {}) {
  Bytes b(6, 0);
  for (char c : key) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(0);
  }
  b.push_back(0);
  b.push_back(0);
  Pad4(b);
  b.insert(b.end(), value.begin(), value.end());
  for (const Bytes& child : children) {
    Pad4(b);
    b.insert(b.end(), child.begin(), child.end());
  }
  Put16(b, 0, static_cast<uint16_t>(b.size()));
  Put16(b, 2, valueLength);
  Put16(b, 4, type);
  return b;
}

inline Bytes Text(const std::string& key, const std::string& value) {
  Bytes v;
  for (char c : value) {
    v.push_back(static_cast<uint8_t>(c));
    v.push_back(0);
  }
  v.push_back(0);
  v.push_back(0);
  return Node(key, 1, v, static_cast<uint16_t>(value.size() + 1));
}

struct Table {
  std::string name;  // e.g. "040904b0"
  std::vector<std::pair<std::string, std::string>> strings;
};

// A VS_VERSION_INFO with the given string tables and translation pairs (language, code page).
inline Bytes VersionInfo(const std::vector<Table>& tables, const std::vector<std::pair<uint16_t, uint16_t>>& translations,
                         bool withVarFileInfo = true) {
  Bytes fixed(52, 0);
  Put32(fixed, 0, 0xFEEF04BD);
  std::vector<Bytes> stringTables;
  for (const Table& t : tables) {
    std::vector<Bytes> strings;
    for (const auto& [k, v] : t.strings) strings.push_back(Text(k, v));
    stringTables.push_back(Node(t.name, 1, {}, 0, strings));
  }
  std::vector<Bytes> top = {Node("StringFileInfo", 1, {}, 0, stringTables)};
  if (withVarFileInfo) {
    Bytes pairs;
    for (const auto& [language, codePage] : translations) {
      Put16(pairs, pairs.size(), language);
      Put16(pairs, pairs.size(), codePage);
    }
    top.push_back(Node("VarFileInfo", 1, {}, 0, {Node("Translation", 0, pairs, static_cast<uint16_t>(pairs.size()))}));
  }
  return Node("VS_VERSION_INFO", 0, fixed, 52, top);
}

// A PE32 file with one .rsrc section holding an RT_VERSION resource with `version` (or, when empty,
// an empty resource directory). `pe32plus` makes the PE32+ layout.
inline Bytes PeFile(const Bytes& version, bool pe32plus = false, uint32_t resourceType = 16) {
  const std::size_t lfanew = 0x40;
  const std::size_t optSize = pe32plus ? 240 : 224;
  const std::size_t opt = lfanew + 4 + 20;
  const std::size_t sectionTable = opt + optSize;
  const std::size_t rawOffset = 0x200;
  const uint32_t rva = 0x1000;

  Bytes rsrc;
  if (!version.empty()) {
    Put16(rsrc, 14, 1);                            // root: one id entry
    Put32(rsrc, 16, resourceType);                 // type
    Put32(rsrc, 20, 0x80000000u | 24);             // -> name directory
    Put16(rsrc, 24 + 14, 1);
    Put32(rsrc, 24 + 16, 1);                       // name id 1
    Put32(rsrc, 24 + 20, 0x80000000u | 48);        // -> language directory
    Put16(rsrc, 48 + 14, 1);
    Put32(rsrc, 48 + 16, 0x0409);                  // language
    Put32(rsrc, 48 + 20, 72);                      // -> data entry
    Put32(rsrc, 72, rva + 88);                     // data RVA
    Put32(rsrc, 76, static_cast<uint32_t>(version.size()));
    rsrc.resize(88, 0);
    rsrc.insert(rsrc.end(), version.begin(), version.end());
  } else {
    rsrc.resize(16, 0);
  }

  Bytes b(rawOffset, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3c, static_cast<uint32_t>(lfanew));
  std::memcpy(&b[lfanew], "PE\0\0", 4);
  Put16(b, lfanew + 4, pe32plus ? 0x8664 : 0x14c);
  Put16(b, lfanew + 6, 1);  // sections
  Put16(b, lfanew + 20, static_cast<uint16_t>(optSize));
  Put16(b, opt, pe32plus ? 0x20b : 0x10b);
  const std::size_t countField = opt + (pe32plus ? 108 : 92);
  const std::size_t dirs = opt + (pe32plus ? 112 : 96);
  Put32(b, countField, 16);
  Put32(b, dirs + 16, rva);
  Put32(b, dirs + 20, static_cast<uint32_t>(rsrc.size()));
  std::memcpy(&b[sectionTable], ".rsrc\0\0\0", 8);
  Put32(b, sectionTable + 8, static_cast<uint32_t>(rsrc.size()));
  Put32(b, sectionTable + 12, rva);
  Put32(b, sectionTable + 16, static_cast<uint32_t>(rsrc.size()));
  Put32(b, sectionTable + 20, static_cast<uint32_t>(rawOffset));
  b.resize(rawOffset);
  b.insert(b.end(), rsrc.begin(), rsrc.end());
  return b;
}

}  // namespace pe_fixture
