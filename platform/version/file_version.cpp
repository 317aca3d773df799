/*
 * Finds version text in executables by walking their structures through a bounds-checked byte
 * view. ReadFileVersion maps a file and picks a reader by its first two bytes. The PE path goes
 * from the headers to the section table, through three resource levels to the version resource,
 * then down a tree of keyed nodes. The ELF path walks the section headers, then the program
 * headers, and scans each note range it finds until one holds the wanted note. The text is copied
 * out, so it does not depend on the input bytes afterwards.
 */
#include "platform/version/file_version.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Every read goes through this view: an offset or length outside the bytes gives false.
class Bytes {
 public:
  // Null data gets size 0, so length checks fail before the pointer is used.
  Bytes(const uint8_t* data, std::size_t size) : data_(data), size_(data ? size : 0) {}
  std::size_t size() const { return size_; }
  const uint8_t* data() const { return data_; }
  bool Has(std::size_t offset, std::size_t length) const {
    // Subtracting instead of adding keeps a huge length from wrapping round. With 10 bytes, offset
    // 8 passes for length 2 and fails for length 3.
    return offset <= size_ && length <= size_ - offset;
  }
  bool U16(std::size_t offset, uint16_t& v, bool big = false) const {
    if (!Has(offset, 2)) return false;
    const uint8_t* p = data_ + offset;
    v = big ? static_cast<uint16_t>((p[0] << 8) | p[1]) : static_cast<uint16_t>(p[0] | (p[1] << 8));
    return true;
  }
  bool U32(std::size_t offset, uint32_t& v, bool big = false) const {
    if (!Has(offset, 4)) return false;
    const uint8_t* p = data_ + offset;
    // The casts keep a byte of 0x80 or more from being shifted into the sign bit of an int.
    v = big ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
            : (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
    return true;
  }
  bool U64(std::size_t offset, uint64_t& v, bool big = false) const {
    uint32_t a = 0, b = 0;
    if (!U32(offset, a, big) || !U32(offset + 4, b, big)) return false;
    // `a` is the word at the lower offset, so it is the high half only in big-endian data.
    v = big ? (uint64_t{a} << 32 | b) : (uint64_t{b} << 32 | a);
    return true;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
};

// ---- PE -------------------------------------------------------------------------------------------

struct Section {
  uint32_t virtualAddress, virtualSize, rawSize, rawOffset;
};

bool RvaToOffset(const std::vector<Section>& sections, uint32_t rva, std::size_t& offset) {
  for (const Section& s : sections) {
    // The sizes in memory and in the file can differ, so the larger one decides which section owns
    // the address.
    const uint32_t span = s.virtualSize > s.rawSize ? s.virtualSize : s.rawSize;
    if (rva >= s.virtualAddress && rva - s.virtualAddress < span) {
      const uint32_t delta = rva - s.virtualAddress;
      if (delta >= s.rawSize) return false;  // not backed by file bytes
      // With virtualAddress 0x1000 and rawOffset 0x200, RVA 0x1058 gives 0x200 + 0x58 = 0x258.
      offset = std::size_t{s.rawOffset} + delta;
      return true;
    }
  }
  return false;
}

// The first entry of a resource directory whose id matches (`wantId` >= 0) or simply the first entry.
bool ResourceEntry(const Bytes& b, std::size_t root, std::size_t dir, int wantId, uint32_t& target) {
  uint16_t named = 0, ids = 0;
  if (!b.U16(dir + 12, named) || !b.U16(dir + 14, ids)) return false;
  const std::size_t count = std::size_t{named} + ids;
  for (std::size_t i = 0; i < count; ++i) {
    uint32_t name = 0, data = 0;
    // Entries of 8 bytes follow a 16-byte header. A count larger than the data allows ends in a
    // failed read here.
    if (!b.U32(dir + 16 + 8 * i, name) || !b.U32(dir + 20 + 8 * i, data)) return false;
    // The top bit marks an entry named by a string, which cannot match a numeric id.
    if (wantId >= 0 && ((name & 0x80000000u) || name != static_cast<uint32_t>(wantId))) continue;
    target = data;
    return true;
  }
  return false;
}

// Finds the RT_VERSION resource and returns its bytes.
bool FindVersionResource(const Bytes& b, std::size_t& offset, std::size_t& size) {
  uint16_t mz = 0;
  uint32_t lfanew = 0, sig = 0;
  if (!b.U16(0, mz) || mz != 0x5a4d || !b.U32(0x3c, lfanew) || !b.U32(lfanew, sig) || sig != 0x00004550)
    return false;
  const std::size_t coff = std::size_t{lfanew} + 4;
  uint16_t sectionCount = 0, optSize = 0, magic = 0;
  if (!b.U16(coff + 2, sectionCount) || !b.U16(coff + 16, optSize)) return false;
  const std::size_t opt = coff + 20;
  if (!b.U16(opt, magic)) return false;
  std::size_t dirs = 0, countField = 0;
  // PE32+ (0x20b) has wider fields than PE32 (0x10b), so its data directories start 16 bytes
  // later.
  if (magic == 0x10b) {
    countField = opt + 92;
    dirs = opt + 96;
  } else if (magic == 0x20b) {
    countField = opt + 108;
    dirs = opt + 112;
  } else {
    return false;
  }
  uint32_t dirCount = 0, resRva = 0, resSize = 0;
  if (!b.U32(countField, dirCount) || dirCount < 3) return false;
  // Resources are the third 8-byte directory. It must lie within the stated optional header, or
  // section table bytes would be taken for it.
  if (dirs + 3 * 8 > opt + optSize) return false;
  if (!b.U32(dirs + 16, resRva) || !b.U32(dirs + 20, resSize) || resRva == 0 || resSize == 0) return false;

  std::vector<Section> sections;
  // The stated header size places the section table, not the size usual for the magic.
  const std::size_t table = opt + optSize;
  for (std::size_t i = 0; i < sectionCount; ++i) {
    Section s{};
    const std::size_t at = table + 40 * i;
    if (!b.U32(at + 8, s.virtualSize) || !b.U32(at + 12, s.virtualAddress) || !b.U32(at + 16, s.rawSize) ||
        !b.U32(at + 20, s.rawOffset))
      return false;
    sections.push_back(s);
  }
  std::size_t root = 0;
  if (!RvaToOffset(sections, resRva, root)) return false;

  // Three levels: type (16 = RT_VERSION), name, language; the first of each below the type.
  uint32_t entry = 0;
  if (!ResourceEntry(b, root, root, 16, entry) || !(entry & 0x80000000u)) return false;
  // The top bit says that the entry leads to a subdirectory. The other bits are an offset from the
  // resource root, not from the current directory.
  std::size_t dir = root + (entry & 0x7fffffffu);
  if (!ResourceEntry(b, root, dir, -1, entry) || !(entry & 0x80000000u)) return false;
  dir = root + (entry & 0x7fffffffu);
  if (!ResourceEntry(b, root, dir, -1, entry) || (entry & 0x80000000u)) return false;
  const std::size_t leaf = root + entry;
  uint32_t dataRva = 0, dataSize = 0;
  if (!b.U32(leaf, dataRva) || !b.U32(leaf + 4, dataSize)) return false;
  // Unlike the directory offsets, the data entry holds an RVA, so it needs the section table
  // again. Six bytes is the smallest node header that ReadNode accepts.
  if (!RvaToOffset(sections, dataRva, offset) || !b.Has(offset, dataSize) || dataSize < 6) return false;
  size = dataSize;
  return true;
}

// One node of the version-information tree: {wLength, wValueLength, wType, szKey, pad, Value, pad,
// Children}, offsets relative to the start of the resource (4-byte alignment).
struct Node {
  std::size_t begin = 0, end = 0;  // the node's bytes
  std::u16string key;
  std::size_t value = 0;  // offset of the value
  uint16_t valueLength = 0;
  uint16_t type = 0;
  std::size_t children = 0;  // offset of the first child
};

std::size_t Align4(std::size_t x) { return (x + 3) & ~std::size_t{3}; }

bool ReadNode(const Bytes& b, std::size_t at, std::size_t limit, Node& node) {
  uint16_t length = 0;
  if (!b.U16(at, length) || !b.U16(at + 2, node.valueLength) || !b.U16(at + 4, node.type)) return false;
  // The length includes the 6-byte header and may not pass the enclosing node, which keeps
  // children inside their parent.
  if (length < 6 || at + length > limit) return false;
  node.begin = at;
  node.end = at + length;
  node.key.clear();
  std::size_t p = at + 6;
  for (;;) {
    uint16_t c = 0;
    if (p + 2 > node.end || !b.U16(p, c)) return false;
    p += 2;
    if (c == 0) break;
    node.key.push_back(static_cast<char16_t>(c));
  }
  node.value = Align4(p);
  // Text values count characters, binary ones bytes.
  const std::size_t valueBytes = node.type == 1 ? std::size_t{node.valueLength} * 2 : node.valueLength;
  node.children = Align4(node.value + valueBytes);
  // An overstated value does not reject the node. Clamping leaves the value or the child range
  // short or empty instead.
  if (node.value > node.end) node.value = node.end;
  if (node.children > node.end) node.children = node.end;
  return true;
}

// ASCII letters match in either case, so a table stored as "040904B0" is found by the lower-case
// name that ReadPeFileVersion formats.
bool SameKey(const std::u16string& key, const char* ascii) {
  const std::size_t n = std::strlen(ascii);
  if (key.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char16_t a = key[i];
    char b = ascii[i];
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != static_cast<unsigned char>(b)) return false;
  }
  return true;
}

// The child of `parent` named `key`.
bool FindChild(const Bytes& b, const Node& parent, const char* key, Node& child) {
  std::size_t at = parent.children;
  while (at + 6 <= parent.end) {
    Node n;
    // A damaged child also hides its later siblings, because its length is the only way to reach
    // them.
    if (!ReadNode(b, at, parent.end, n)) return false;
    if (SameKey(n.key, key)) {
      child = n;
      return true;
    }
    const std::size_t next = Align4(n.end);
    // Each step must move forward, or the loop would not end.
    if (next <= at) return false;
    at = next;
  }
  return false;
}

}  // namespace

std::optional<std::u16string> ReadPeFileVersion(const uint8_t* data, std::size_t size) {
  const Bytes file(data, size);
  std::size_t offset = 0, length = 0;
  if (!FindVersionResource(file, offset, length)) return std::nullopt;
  // Node alignment counts from the start of the resource, so the tree gets a view of its own with
  // offset 0 there.
  const Bytes b(data + offset, length);

  Node root;
  if (!ReadNode(b, 0, b.size(), root) || !SameKey(root.key, "VS_VERSION_INFO")) return std::nullopt;
  Node varInfo, translation;
  if (!FindChild(b, root, "VarFileInfo", varInfo) || !FindChild(b, varInfo, "Translation", translation))
    return std::nullopt;
  uint16_t language = 0, codePage = 0;
  // Only the first language and code page pair is used, and it takes 4 bytes.
  if (translation.valueLength < 4 || translation.value + 4 > translation.end ||
      !b.U16(translation.value, language) || !b.U16(translation.value + 2, codePage))
    return std::nullopt;
  char tableName[16];
  // Language 0x0409 with code page 0x04b0 gives "040904b0". The eight digits and the NUL fit the
  // buffer.
  std::snprintf(tableName, sizeof tableName, "%08lx",
                static_cast<unsigned long>((uint32_t{language} << 16) | codePage));

  Node stringInfo, table, entry;
  if (!FindChild(b, root, "StringFileInfo", stringInfo) || !FindChild(b, stringInfo, tableName, table) ||
      !FindChild(b, table, "FileVersion", entry))
    return std::u16string();
  std::u16string text;
  // Ends at a NUL or at the node's end, whichever comes first; the stated valueLength plays no
  // part.
  for (std::size_t p = entry.value; p + 2 <= entry.end; p += 2) {
    uint16_t c = 0;
    if (!b.U16(p, c) || c == 0) break;
    text.push_back(static_cast<char16_t>(c));
  }
  return text;
}

namespace {

// ---- ELF ------------------------------------------------------------------------------------------

std::optional<std::u16string> ScanNotes(const Bytes& b, std::size_t offset, std::size_t length, bool big) {
  if (!b.Has(offset, length)) return std::nullopt;
  const std::size_t end = offset + length;
  std::size_t p = offset;
  while (p + 12 <= end) {
    uint32_t nameSize = 0, descSize = 0, type = 0;
    if (!b.U32(p, nameSize, big) || !b.U32(p + 4, descSize, big) || !b.U32(p + 8, type, big))
      return std::nullopt;
    const std::size_t name = p + 12;
    // Each stated size is compared with what remains before it is used to move on, so a huge one
    // cannot lead past the end.
    if (nameSize > end - name) return std::nullopt;
    // Name and descriptor are padded to 4 bytes: a 6-byte name at p + 12 puts the descriptor at p
    // + 20.
    const std::size_t desc = name + Align4(nameSize);
    if (desc > end || descSize > end - desc) return std::nullopt;
    // The stated name size counts the NUL, as sizeof does: 6 for "KvMps".
    if (type == kVersionNoteType && nameSize == sizeof kVersionNoteName &&
        std::memcmp(b.data() + name, kVersionNoteName, sizeof kVersionNoteName) == 0) {
      std::u16string text;
      // Each byte becomes one UTF-16 unit, with no UTF-8 decoding.
      for (std::size_t i = 0; i < descSize && b.data()[desc + i] != 0; ++i)
        text.push_back(static_cast<char16_t>(b.data()[desc + i]));
      return text;
    }
    p = desc + Align4(descSize);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::u16string> ReadElfVersionNote(const uint8_t* data, std::size_t size) {
  const Bytes b(data, size);
  // The literal is split because the E would otherwise be read as another hex digit of the escape.
  // The length check comes first, so null or short data is never compared.
  if (!b.Has(0, 16) || std::memcmp(data, "\x7f" "ELF", 4) != 0) return std::nullopt;
  // Byte 4 gives the word size (1 for 32-bit, 2 for 64-bit) and byte 5 the byte order (1 for
  // little, 2 for big); the later reads depend on both.
  const bool is64 = data[4] == 2;
  const bool big = data[5] == 2;
  if ((data[4] != 1 && data[4] != 2) || (data[5] != 1 && data[5] != 2)) return std::nullopt;
  uint64_t shoff = 0, phoff = 0;
  uint16_t shentsize = 0, shnum = 0, phentsize = 0, phnum = 0;
  if (is64) {
    if (!b.U64(0x20, phoff, big) || !b.U64(0x28, shoff, big) || !b.U16(0x36, phentsize, big) ||
        !b.U16(0x38, phnum, big) || !b.U16(0x3a, shentsize, big) || !b.U16(0x3c, shnum, big))
      return std::nullopt;
  } else {
    uint32_t ph = 0, sh = 0;
    if (!b.U32(0x1c, ph, big) || !b.U32(0x20, sh, big) || !b.U16(0x2a, phentsize, big) ||
        !b.U16(0x2c, phnum, big) || !b.U16(0x2e, shentsize, big) || !b.U16(0x30, shnum, big))
      return std::nullopt;
    phoff = ph;
    shoff = sh;
  }
  // Note sections first (kept by strip), then note segments.
  for (uint16_t i = 0; i < shnum && shentsize >= (is64 ? 64 : 40); ++i) {
    const uint64_t at = shoff + uint64_t{i} * shentsize;
    // Leaves the loop but not the function, so a damaged section table still lets the program
    // headers be tried.
    if (at > size) break;
    uint32_t type = 0;
    uint64_t offset = 0, length = 0;
    if (!b.U32(at + 4, type, big)) break;
    if (type != 7) continue;  // SHT_NOTE
    if (is64) {
      if (!b.U64(at + 0x18, offset, big) || !b.U64(at + 0x20, length, big)) break;
    } else {
      uint32_t o = 0, l = 0;
      if (!b.U32(at + 0x10, o, big) || !b.U32(at + 0x14, l, big)) break;
      offset = o;
      length = l;
    }
    // Skips just this entry. Comparing as 64-bit values comes before the narrowing to size_t, and
    // ScanNotes then checks offset and length together.
    if (offset > size || length > size) continue;
    // A matching note with an empty descriptor also ends the search, since the optional then holds
    // an empty text.
    if (auto text = ScanNotes(b, offset, length, big)) return text;
  }
  for (uint16_t i = 0; i < phnum && phentsize >= (is64 ? 56 : 32); ++i) {
    const uint64_t at = phoff + uint64_t{i} * phentsize;
    if (at > size) break;
    uint32_t type = 0;
    uint64_t offset = 0, length = 0;
    if (!b.U32(at, type, big)) break;
    if (type != 4) continue;  // PT_NOTE
    if (is64) {
      if (!b.U64(at + 8, offset, big) || !b.U64(at + 0x20, length, big)) break;
    } else {
      uint32_t o = 0, l = 0;
      if (!b.U32(at + 4, o, big) || !b.U32(at + 0x10, l, big)) break;
      offset = o;
      length = l;
    }
    if (offset > size || length > size) continue;
    if (auto text = ScanNotes(b, offset, length, big)) return text;
  }
  return std::nullopt;
}

std::optional<std::u16string> ReadFileVersion(const std::string& path) {
  static constexpr std::size_t kMaxSize = 256u * 1024u * 1024u;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Checks the open descriptor, so the file examined is the file mapped. A directory can be opened
  // read-only and is turned away here; an empty file could not be mapped.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<unsigned long long>(st.st_size) > kMaxSize) {
    ::close(fd);
    return std::nullopt;
  }
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  // The mapping stays valid after the descriptor is closed.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return std::nullopt;
  const auto* data = static_cast<const uint8_t*>(map);
  std::optional<std::u16string> text;
  // Only one reader runs: a file starting with "MZ" that has no version is not tried as ELF.
  if (size >= 2 && data[0] == 'M' && data[1] == 'Z') {
    text = ReadPeFileVersion(data, size);
  } else {
    text = ReadElfVersionNote(data, size);
  }
  ::munmap(map, size);
  return text;
}
