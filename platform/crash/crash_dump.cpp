/*
 * Turns a fatal signal into a minidump on disk and then ends the process. Installation stores the
 * folder, the clock offset and the processor count, warms up backtrace() and registers one handler
 * for the listed signals. That handler lets a single thread through, builds a file name and calls
 * WriteDump, which parses the memory map first because the stack bounds, the module list and the
 * names in the backtrace depend on it. Streams are appended through DumpWriter and noted in
 * g_directory, and the header goes in last. The static buffers have no lock and rely on that
 * single thread.
 */
#include "platform/crash/crash_dump.h"

#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

// ---- state prepared at installation ----------------------------------------------------------------

constexpr std::size_t kFolderMax = 4096;
char g_folder[kFolderMax];       // with trailing '/'
long g_utc_offset_seconds = 0;   // local time minus UTC at installation
uint8_t g_processors = 1;
std::atomic<long> g_handler_thread{0};  // the thread writing the dump, 0 before any failure

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};

constexpr std::size_t kMapsMax = 256 * 1024;
char g_maps[kMapsMax];
std::size_t g_maps_length = 0;

// One line of the memory map, with the end address exclusive. The name is a slice of g_maps
// without a terminating NUL, so it must be used with its length and holds only until the next
// ReadMaps.
struct Mapping {
  uint64_t start;
  uint64_t end;
  uint64_t offset;
  uint32_t name_offset;  // into g_maps, 0 when anonymous
  uint32_t name_length;
};
// Also sizes the per-mapping arrays of the module list in WriteDump, which are indexed by the same
// mapping number. Lines beyond this count are not parsed.
constexpr std::size_t kMappingsMax = 4096;
Mapping g_mappings[kMappingsMax];
std::size_t g_mapping_count = 0;

constexpr std::size_t kFramesMax = 64;
void* g_frames[kFramesMax];

constexpr std::size_t kTextMax = 16 * 1024;
char g_text[kTextMax];
std::size_t g_text_length = 0;

// Scratch for one encoded structure (module list entries are written one at a time).
uint8_t g_scratch[2048];

// ---- minidump format (little-endian, 4-byte packing) -----------------------------------------------

constexpr uint32_t kSignature = 0x504d444d;  // "MDMP"
constexpr uint32_t kVersion = 0xa793;
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kCommentStreamA = 10;
constexpr uint32_t kMiscInfoStream = 15;
constexpr uint32_t kLinuxMapsStream = 0x47670009;  // the Linux extension that minidump readers know
constexpr uint32_t kPlatformLinux = 0x8201;
constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kDirectoryEntrySize = 12;
// WriteDump adds exactly eight streams, so the table is full: with a ninth, this value must grow,
// or AddStream drops the entry silently. The space reserved at the front of the file follows this
// constant.
constexpr std::size_t kMaxStreams = 8;
constexpr std::size_t kContextSize = 1232;  // the AMD64 thread context
constexpr std::size_t kModuleSize = 108;
constexpr uint64_t kStackMax = 64 * 1024;

struct DirectoryEntry {
  uint32_t type;
  uint32_t size;
  uint32_t rva;
};
DirectoryEntry g_directory[kMaxStreams];
std::size_t g_stream_count = 0;

// memcpy permits any alignment of p. The bytes go out in host order, which matches the format on a
// little-endian machine.
void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void Put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Sequential writer that knows its file offset; a failed write only makes the dump shorter.
struct DumpWriter {
  int fd;
  uint64_t offset;
  bool ok;

  // Returns the offset at which the data starts, the value that minidump records store as an RVA.
  // Short writes are continued and EINTR is retried; another failure clears ok, after which calls
  // write nothing and return the unchanged offset.
  uint32_t Write(const void* data, std::size_t length) {
    uint32_t rva = static_cast<uint32_t>(offset);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    std::size_t left = length;
    while (left > 0 && ok) {
      // The raw system call: a sanitizer's write() check would refuse the poisoned parts of a stack.
      ssize_t written = ::syscall(SYS_write, fd, p, left);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        ok = false;
        break;
      }
      p += written;
      left -= static_cast<std::size_t>(written);
    }
    // Counts only the bytes that reached the file, so the offset still matches the file position
    // after a failure.
    offset += length - left;
    return rva;
  }
  void Align4() {
    static const uint8_t zeros[4] = {};
    // At offset 130 this adds two zero bytes, so the next write starts at 132.
    if (offset % 4 != 0) Write(zeros, 4 - offset % 4);
  }
  // MINIDUMP_STRING: byte length, then UTF-16 text and a terminating NUL character.
  uint32_t WriteString(const char* text, std::size_t length) {
    Align4();
    uint16_t units[512];
    std::size_t count = 0;
    std::size_t i = 0;
    // Leaves room for a surrogate pair and the NUL: the last pass can start with count 509, a pair
    // makes it 511, and the NUL takes the final unit. Longer text is cut.
    while (i < length && count + 2 < sizeof units / sizeof units[0]) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      uint32_t cp = c;
      std::size_t extra = 0;
      if (c >= 0xF0 && c < 0xF8) { cp = c & 0x07; extra = 3; }
      else if (c >= 0xE0) { cp = c & 0x0F; extra = 2; }
      else if (c >= 0xC0) { cp = c & 0x1F; extra = 1; }
      else if (c >= 0x80) { cp = 0xFFFD; }
      if (extra > 0 && i + extra >= length) { cp = 0xFFFD; extra = 0; }  // cut sequence
      for (std::size_t k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      i += 1 + extra;
      if (cp >= 0x10000) {
        // Splits a code point above 0xFFFF into a surrogate pair: 0x1F600 becomes 0xF600, which
        // gives 0xD83D and 0xDE00.
        cp -= 0x10000;
        units[count++] = static_cast<uint16_t>(0xD800 + (cp >> 10));
        units[count++] = static_cast<uint16_t>(0xDC00 + (cp & 0x3FF));
      } else {
        units[count++] = static_cast<uint16_t>(cp);
      }
    }
    // Taken before the NUL is added, because the stored length leaves the terminator out: "ab"
    // stores 4, followed by 6 bytes of units.
    uint32_t bytes = static_cast<uint32_t>(count * 2);
    units[count++] = 0;
    uint32_t rva = Write(&bytes, 4);
    Write(units, count * 2);
    return rva;
  }
};

// The size is the distance from rva to end, and callers pass the writer's current offset as end.
// Call it right after the stream's last byte, before anything else is written.
void AddStream(uint32_t type, uint32_t rva, uint64_t end) {
  if (g_stream_count >= kMaxStreams) return;
  g_directory[g_stream_count++] = {type, static_cast<uint32_t>(end - rva), rva};
}

// ---- text helpers safe in a signal handler ---------------------------------------------------------

void Append(const char* text) {
  while (*text != '\0' && g_text_length + 1 < kTextMax) g_text[g_text_length++] = *text++;
}
// For slices without a NUL, such as the names in g_maps. One byte of g_text stays free for the
// terminator that WriteDump adds; text past the limit is dropped.
void AppendBytes(const char* text, std::size_t length) {
  for (std::size_t i = 0; i < length && g_text_length + 1 < kTextMax; ++i) g_text[g_text_length++] = text[i];
}
// Prints all 16 digits with leading zeros, so the addresses line up in the summary.
void AppendHex(uint64_t value) {
  char digits[19] = "0x";
  for (int i = 0; i < 16; ++i) digits[2 + i] = "0123456789abcdef"[(value >> (60 - 4 * i)) & 0xF];
  digits[18] = '\0';
  Append(digits);
}
void AppendDecimal(uint64_t value) {
  char digits[21];
  int n = 0;
  // Digits come out lowest first and are reversed below. The body runs once even for 0, which
  // prints "0", and 20 digits are enough for the largest 64-bit value.
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && n < 20);
  char out[21];
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = '\0';
  Append(out);
}

// Writes at p and moves p past the last digit, adding no NUL. The width is a minimum filled with
// zeros: 7 at width 2 gives 07, and 2024 at width 1 gives 2024. Negative values print as 0.
void PutDecimal(char*& p, long value, int width) {
  char digits[12];
  int n = 0;
  unsigned long v = value < 0 ? 0 : static_cast<unsigned long>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < 11);
  while (n < width) digits[n++] = '0';
  while (n > 0) *p++ = digits[--n];
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(long z, long& y, unsigned& m, unsigned& d) {
  // Counts from 1 March of year 0, so that a leap day falls at the end of a counted year. Traced
  // for z = 0: 719468 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, so d and m are 1 and
  // the year steps from 1969 to 1970.
  z += 719468;
  // An era is 400 years, or 146097 days. Subtracting 146096 first makes the division round down
  // for negative z, which keeps doe from going below zero.
  long era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// Writes folder + "Y.MM.DD.hh.mm.ss.dmp" into `out` (size kFolderMax + 32).
void BuildNameInHandler(char* out) {
  std::size_t folder_length = ::strnlen(g_folder, kFolderMax);
  std::memcpy(out, g_folder, folder_length);
  char* p = out + folder_length;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // localtime_r is not async-signal-safe, so the handler adds the offset saved at installation
  // instead.
  long local = static_cast<long>(now.tv_sec) + g_utc_offset_seconds;
  long days = local / 86400;
  long seconds = local % 86400;
  // Division truncates toward zero, so times before 1970 need a correction: local = -1 gives day 0
  // and second -1, which become day -1 and second 86399, or 23:59:59 on 31 December 1969.
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  long year;
  unsigned month, day;
  CivilFromDays(days, year, month, day);
  PutDecimal(p, year, 1);
  *p++ = '.';
  PutDecimal(p, month, 2);
  *p++ = '.';
  PutDecimal(p, day, 2);
  *p++ = '.';
  PutDecimal(p, seconds / 3600, 2);
  *p++ = '.';
  PutDecimal(p, (seconds / 60) % 60, 2);
  *p++ = '.';
  PutDecimal(p, seconds % 60, 2);
  // Five bytes, so the NUL is copied too; open() needs it and PutDecimal writes none.
  std::memcpy(p, ".dmp", 5);
}

// ---- the memory map ---------------------------------------------------------------------------------

uint64_t ParseHex(const char*& p, const char* end) {
  uint64_t v = 0;
  while (p < end) {
    char c = *p;
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    // Leaves p on the first character that is not a lowercase hex digit, which is how ReadMaps
    // comes to stand on the '-' and on the blanks between fields.
    if (digit < 0) break;
    v = (v << 4) | static_cast<uint64_t>(digit);
    ++p;
  }
  return v;
}

// Reads the text completely before parsing it, since the kernel may hand it out in pieces. When
// the file cannot be opened both counts stay 0, and the dump then has no stack bytes and an empty
// module list.
void ReadMaps() {
  g_maps_length = 0;
  g_mapping_count = 0;
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (g_maps_length < kMapsMax - 1) {
    ssize_t got = ::read(fd, g_maps + g_maps_length, kMapsMax - 1 - g_maps_length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    g_maps_length += static_cast<std::size_t>(got);
  }
  ::close(fd);
  // Lines: "start-end perms offset dev inode   path"
  const char* p = g_maps;
  const char* end = g_maps + g_maps_length;
  while (p < end && g_mapping_count < kMappingsMax) {
    const char* line_end = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (line_end == nullptr) line_end = end;
    Mapping m{};
    const char* q = p;
    m.start = ParseHex(q, line_end);
    if (q < line_end && *q == '-') ++q;
    m.end = ParseHex(q, line_end);
    // q stands on the blank after the end address: the first pass moves it to the permissions, the
    // second to the offset.
    for (int field = 0; field < 2 && q < line_end; ++field) {  // skip perms, reach offset
      while (q < line_end && *q != ' ') ++q;
      while (q < line_end && *q == ' ') ++q;
    }
    m.offset = ParseHex(q, line_end);
    for (int field = 0; field < 3 && q < line_end; ++field) {  // offset, dev, inode
      while (q < line_end && *q != ' ') ++q;
      while (q < line_end && *q == ' ') ++q;
    }
    // Only text starting with '/' counts as a name. Anonymous memory and entries such as [stack]
    // keep length 0, which SameName and ModuleAt treat as having no file.
    if (q < line_end && *q == '/') {
      m.name_offset = static_cast<uint32_t>(q - g_maps);
      m.name_length = static_cast<uint32_t>(line_end - q);
    }
    g_mappings[g_mapping_count++] = m;
    p = line_end + 1;
  }
}

const Mapping* FindMapping(uint64_t address) {
  for (std::size_t i = 0; i < g_mapping_count; ++i) {
    if (address >= g_mappings[i].start && address < g_mappings[i].end) return &g_mappings[i];
  }
  return nullptr;
}

bool SameName(const Mapping& a, const Mapping& b) {
  // An empty name matches nothing, so two neighbouring anonymous mappings are not taken for one
  // file.
  return a.name_length == b.name_length && a.name_length > 0 &&
         std::memcmp(g_maps + a.name_offset, g_maps + b.name_offset, a.name_length) == 0;
}

// The first mapping of a module: file-backed at offset 0. Its extent runs over the following mappings
// of the same file.
bool ModuleAt(std::size_t i, uint64_t& base, uint64_t& size) {
  const Mapping& m = g_mappings[i];
  if (m.name_length == 0 || m.offset != 0) return false;
  // A file can have two adjoining mappings at offset 0; the second belongs to the module already
  // found and must not start another.
  if (i > 0 && SameName(g_mappings[i - 1], m) && g_mappings[i - 1].end == m.start) return false;
  base = m.start;
  uint64_t end = m.end;
  // Ends at the first mapping with another name or none. Pieces 0x1000-0x2000 and 0x2000-0x5000 of
  // one file give base 0x1000 and size 0x4000.
  for (std::size_t k = i + 1; k < g_mapping_count && SameName(g_mappings[k], m); ++k) end = g_mappings[k].end;
  size = end - base;
  return true;
}

// Copies our own memory without faulting on an unmapped address (the kernel checks it).
bool SafeRead(uint64_t address, void* out, std::size_t length) {
  iovec local{out, length};
  iovec remote{reinterpret_cast<void*>(address), length};
  // A partial copy counts as failure, because the result must equal the full length.
  return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

// The GNU build id of the ELF image loaded at `base`, as a Breakpad ELF CodeView record
// ("BpEL" and the id bytes) into `out`. Returns its length, 0 when there is none.
std::size_t BuildIdRecord(uint64_t base, uint8_t* out, std::size_t room) {
  Elf64_Ehdr header;
  if (!SafeRead(base, &header, sizeof header)) return 0;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return 0;
  // Keeps the count within the phdrs array and refuses entries whose size differs from the struct
  // they are read into.
  if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 || header.e_phnum > 64) return 0;
  Elf64_Phdr phdrs[64];
  if (!SafeRead(base + header.e_phoff, phdrs, header.e_phnum * sizeof(Elf64_Phdr))) return 0;
  uint64_t bias = base;
  for (int i = 0; i < header.e_phnum; ++i) {
    if (phdrs[i].p_type == PT_LOAD) {
      // The bias turns a p_vaddr into a real address. An image linked at 0 gets bias = base; one
      // linked at 0x400000 and loaded there gets 0.
      bias = base - (phdrs[i].p_vaddr & ~static_cast<uint64_t>(0xFFF));
      break;
    }
  }
  static uint8_t notes[4096];
  for (int i = 0; i < header.e_phnum; ++i) {
    if (phdrs[i].p_type != PT_NOTE) continue;
    std::size_t size = phdrs[i].p_filesz < sizeof notes ? phdrs[i].p_filesz : sizeof notes;
    if (!SafeRead(bias + phdrs[i].p_vaddr, notes, size)) continue;
    std::size_t at = 0;
    // Each note is a 12-byte header followed by name and descriptor, both padded to 4 bytes. With
    // a 4-byte name and a 20-byte id, the name is at 12, the id at 16 and the next note at 36, and
    // the record returned is 24 bytes long.
    while (at + sizeof(Elf64_Nhdr) <= size) {
      Elf64_Nhdr note;
      std::memcpy(&note, notes + at, sizeof note);
      std::size_t name_at = at + sizeof note;
      std::size_t desc_at = name_at + ((note.n_namesz + 3u) & ~3u);
      std::size_t next = desc_at + ((note.n_descsz + 3u) & ~3u);
      // A note that runs past the bytes read ends the walk, so the id is not copied from beyond
      // them.
      if (next > size || next <= at) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(notes + name_at, "GNU", 4) == 0 &&
          note.n_descsz > 0 && note.n_descsz + 4 <= room) {
        Put32(out, 0x4270454c);  // "BpEL"
        std::memcpy(out + 4, notes + desc_at, note.n_descsz);
        return 4 + note.n_descsz;
      }
      at = next;
    }
  }
  return 0;
}

// ---- the streams ------------------------------------------------------------------------------------

void WriteSystemInfo(DumpWriter& w) {
  utsname names{};
  ::uname(&names);
  uint8_t* s = g_scratch;
  std::memset(s, 0, 56);
#if defined(__x86_64__)
  Put16(s + 0, 9);  // AMD64
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0, &a, &b, &c, &d)) {
    // The vendor text of CPUID leaf 0 reads in the order EBX, EDX, ECX, hence d before c.
    Put32(s + 32, b);
    Put32(s + 36, d);
    Put32(s + 40, c);
  }
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    Put16(s + 2, static_cast<uint16_t>((a >> 8) & 0xF));
    Put16(s + 4, static_cast<uint16_t>(a & 0xFFFF));
    Put32(s + 44, a);
    Put32(s + 48, d);
  }
#elif defined(__aarch64__)
  Put16(s + 0, 12);  // ARM64
#endif
  s[6] = g_processors;
  s[7] = 1;  // workstation
  // Kernel release "major.minor.patch..."
  const char* r = names.release;
  // A release of "1.22.3-x" gives 1, 22 and 3. Parsing stops at the first number not followed by a
  // dot, and the parts not reached stay 0.
  uint32_t parts[3] = {0, 0, 0};
  for (int k = 0; k < 3 && *r != '\0'; ++k) {
    while (*r >= '0' && *r <= '9') parts[k] = parts[k] * 10 + static_cast<uint32_t>(*r++ - '0');
    if (*r == '.') ++r; else break;
  }
  Put32(s + 8, parts[0]);
  Put32(s + 12, parts[1]);
  Put32(s + 16, parts[2]);
  Put32(s + 20, kPlatformLinux);
  uint8_t info[56];
  std::memcpy(info, s, 56);
  // The record holds the RVA of a string that is written after it, so its position is kept for the
  // pwrite below. pwrite leaves the file position alone, so later sequential writes are not
  // disturbed.
  uint64_t start = w.offset;
  uint32_t rva = w.Write(info, 56);
  uint32_t csd = w.WriteString(names.release, ::strnlen(names.release, sizeof names.release));
  uint64_t end = w.offset;
  // Patch the CSD version string's RVA into the record.
  Put32(info + 24, csd);
  ::pwrite(w.fd, info, 56, static_cast<off_t>(start));
  // Entered directly with size 56, because the writer's offset has by now moved past the version
  // string as well.
  g_directory[g_stream_count++] = {kSystemInfoStream, 56, rva};
  (void)end;
}

// The AMD64 context record of the failing thread from the signal's machine context.
uint32_t WriteContext(DumpWriter& w, const ucontext_t* uc) {
  static uint8_t context[kContextSize];
  std::memset(context, 0, sizeof context);
#if defined(__x86_64__)
  const greg_t* g = uc->uc_mcontext.gregs;
  Put32(context + 48, 0x0010000Fu);  // AMD64: control, integer, segments, floating point
  Put16(context + 56, static_cast<uint16_t>(g[REG_CSGSFS] & 0xFFFF));          // cs
  Put16(context + 62, static_cast<uint16_t>((g[REG_CSGSFS] >> 16) & 0xFFFF));  // fs
  Put16(context + 64, static_cast<uint16_t>((g[REG_CSGSFS] >> 32) & 0xFFFF));  // gs
  Put32(context + 68, static_cast<uint32_t>(g[REG_EFL]));
  // The order of the registers in the context record, which differs from that of gregs. Slot i
  // lies at 120 + 8 * i, so RSP with i = 4 lands at 152.
  const int order[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                         REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
  for (int i = 0; i < 16; ++i) Put64(context + 120 + 8 * i, static_cast<uint64_t>(g[order[i]]));
  Put64(context + 248, static_cast<uint64_t>(g[REG_RIP]));
  // The pointer can be null when the kernel saved no floating-point state; those fields then stay
  // zero.
  if (uc->uc_mcontext.fpregs != nullptr) {
    std::memcpy(context + 256, uc->uc_mcontext.fpregs, 512);  // FXSAVE layout in both
    Put32(context + 52, uc->uc_mcontext.fpregs->mxcsr);
  }
#else
  (void)uc;
#endif
  w.Align4();
  return w.Write(context, sizeof context);
}

uint64_t StackPointer(const ucontext_t* uc) {
#if defined(__x86_64__)
  return static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  return uc->uc_mcontext.sp;
#else
  (void)uc;
  return 0;
#endif
}

uint64_t InstructionPointer(const ucontext_t* uc) {
#if defined(__x86_64__)
  return static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return uc->uc_mcontext.pc;
#else
  (void)uc;
  return 0;
#endif
}

// Adds the file's base name and the offset for an address inside a file mapping, and nothing for
// others. Offsets from the module base stay comparable between runs, while load addresses change.
// If the file has no mapping at offset 0, the start of the address's own mapping serves as the
// base.
void AppendModuleOf(uint64_t address) {
  const Mapping* m = FindMapping(address);
  if (m == nullptr || m->name_length == 0) return;
  // The module base is the first mapping of that file.
  uint64_t base = m->start;
  for (std::size_t i = 0; i < g_mapping_count; ++i) {
    if (SameName(g_mappings[i], *m) && g_mappings[i].offset == 0) {
      base = g_mappings[i].start;
      break;
    }
  }
  Append(" ");
  const char* name = g_maps + m->name_offset;
  const char* slash = name;
  for (uint32_t i = 0; i < m->name_length; ++i) {
    if (name[i] == '/') slash = name + i + 1;
  }
  AppendBytes(slash, m->name_length - static_cast<uint32_t>(slash - name));
  Append("+");
  AppendHex(address - base);
}

// Needs ReadMaps to have run, since the module names come from g_mappings. Overwrites g_text from
// the start; the caller adds the NUL.
void BuildSummary(int signal_number, const siginfo_t* info, const ucontext_t* uc, uint32_t tid) {
  g_text_length = 0;
  Append("signal ");
  AppendDecimal(static_cast<uint64_t>(signal_number));
  Append(" code ");
  AppendDecimal(static_cast<uint64_t>(info != nullptr ? info->si_code : 0));
  Append(" address ");
  AppendHex(reinterpret_cast<uint64_t>(info != nullptr ? info->si_addr : nullptr));
  Append(" thread ");
  AppendDecimal(tid);
  Append("\n");
#if defined(__x86_64__)
  const char* names[] = {"rip", "rsp", "rbp", "rax", "rbx", "rcx", "rdx", "rsi", "rdi",
                         "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
  const int regs[] = {REG_RIP, REG_RSP, REG_RBP, REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI, REG_RDI,
                      REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
  for (std::size_t i = 0; i < sizeof regs / sizeof regs[0]; ++i) {
    Append(names[i]);
    Append("=");
    AppendHex(static_cast<uint64_t>(uc->uc_mcontext.gregs[regs[i]]));
    Append(i % 4 == 3 ? "\n" : " ");
  }
  Append("\n");
#endif
  Append("backtrace:\n");
  // The interrupted instruction is taken from the signal context, because the backtrace() below
  // starts in the handler's own frames.
  Append("#0 ");
  AppendHex(InstructionPointer(uc));
  AppendModuleOf(InstructionPointer(uc));
  Append("\n");
  int frames = ::backtrace(g_frames, static_cast<int>(kFramesMax));
  for (int i = 0; i < frames; ++i) {
    Append("  ");
    AppendHex(reinterpret_cast<uint64_t>(g_frames[i]));
    AppendModuleOf(reinterpret_cast<uint64_t>(g_frames[i]));
    Append("\n");
  }
}

// Expects fd to be empty and positioned at 0, as the writer starts counting there. The stack and
// the context go out before the lists, which store their RVAs.
void WriteDump(int fd, int signal_number, const siginfo_t* info, const ucontext_t* uc) {
  DumpWriter w{fd, 0, true};
  g_stream_count = 0;
  uint32_t tid = static_cast<uint32_t>(::syscall(SYS_gettid));
  ReadMaps();

  // Header and directory are written last, at the front.
  uint8_t zeros[kHeaderSize + kMaxStreams * kDirectoryEntrySize] = {};
  // Reserves 32 + 8 * 12 = 128 bytes, so the RVAs of everything that follows are final as soon as
  // it is written.
  w.Write(zeros, sizeof zeros);

  WriteSystemInfo(w);

  // Stack of the failing thread: from below the red zone up to the end of its mapping, bounded.
  uint64_t sp = StackPointer(uc);
  uint64_t stack_start = sp >= 128 ? sp - 128 : 0;
  uint64_t stack_size = 0;
  // With the stack pointer outside every mapping, as after a wild jump of the stack, the size
  // stays 0 and no memory is written.
  if (const Mapping* m = FindMapping(sp)) {
    if (stack_start < m->start) stack_start = m->start;
    stack_size = m->end - stack_start;
    // The cut keeps the low end, where the newest frames are. With sp 0x7ffd1000 in a mapping
    // ending at 0x7fff1000, the start is 0x7ffd0f80 and the size 0x20080, cut to 0x10000.
    if (stack_size > kStackMax) stack_size = kStackMax;
  }
  w.Align4();
  uint64_t before_stack = w.offset;
  uint32_t stack_rva = w.Write(reinterpret_cast<const void*>(stack_start), static_cast<std::size_t>(stack_size));
  if (!w.ok) {  // unreadable stack: keep the dump, without the memory
    // Part of the stack may already be in the file, so the flag, the offset and the file position
    // go back together. The context then overwrites those bytes, and the RVAs after it stay right.
    w.ok = true;
    w.offset = before_stack;
    ::lseek(fd, static_cast<off_t>(before_stack), SEEK_SET);
    stack_size = 0;
  }
  uint32_t context_rva = WriteContext(w, uc);

  // Thread list: one thread.
  {
    uint8_t t[4 + 48] = {};
    Put32(t, 1);
    Put32(t + 4, tid);
    // Offsets here are 4 for the count plus the place within the 48-byte thread entry.
    Put64(t + 4 + 24, stack_start);
    Put32(t + 4 + 32, static_cast<uint32_t>(stack_size));
    Put32(t + 4 + 36, stack_rva);
    Put32(t + 4 + 40, static_cast<uint32_t>(kContextSize));
    Put32(t + 4 + 44, context_rva);
    w.Align4();
    uint32_t rva = w.Write(t, sizeof t);
    AddStream(kThreadListStream, rva, w.offset);
  }
  // Memory list: the stack.
  {
    uint8_t m[4 + 16] = {};
    Put32(m, 1);
    Put64(m + 4, stack_start);
    Put32(m + 12, static_cast<uint32_t>(stack_size));
    // Points at the same bytes as the thread entry, so the stack is stored once.
    Put32(m + 16, stack_rva);
    uint32_t rva = w.Write(m, sizeof m);
    AddStream(kMemoryListStream, rva, w.offset);
  }
  // Exception: signal number as the code, si_code as the flags, the fault address.
  {
    uint8_t e[168] = {};
    Put32(e, tid);
    Put32(e + 8, static_cast<uint32_t>(signal_number));
    Put32(e + 12, static_cast<uint32_t>(info != nullptr ? info->si_code : 0));
    uint64_t fault = reinterpret_cast<uint64_t>(info != nullptr ? info->si_addr : nullptr);
    Put64(e + 24, fault);
    Put32(e + 160, static_cast<uint32_t>(kContextSize));
    // Shares the context record with the thread list, which lets a reader show the registers at
    // the failure.
    Put32(e + 164, context_rva);
    uint32_t rva = w.Write(e, sizeof e);
    AddStream(kExceptionStream, rva, w.offset);
  }
  // Module list: names first, then the list that points at them.
  {
    // Indexed by mapping number, with gaps where no module starts. Static because the three arrays
    // take 48 KiB, too much of the alternate stack the handler runs on.
    static uint32_t name_rvas[kMappingsMax];
    static uint32_t cv_rvas[kMappingsMax];
    static uint32_t cv_sizes[kMappingsMax];
    uint32_t count = 0;
    for (std::size_t i = 0; i < g_mapping_count; ++i) {
      uint64_t base, size;
      if (!ModuleAt(i, base, size)) continue;
      name_rvas[i] = w.WriteString(g_maps + g_mappings[i].name_offset, g_mappings[i].name_length);
      // Four bytes of signature and an id of up to 64 bytes; BuildIdRecord passes over a longer
      // id.
      uint8_t record[4 + 64];
      cv_sizes[i] = static_cast<uint32_t>(BuildIdRecord(base, record, sizeof record));
      cv_rvas[i] = cv_sizes[i] > 0 ? w.Write(record, cv_sizes[i]) : 0;
      ++count;
    }
    w.Align4();
    uint8_t c[4];
    Put32(c, count);
    uint32_t rva = w.Write(c, 4);
    // The entries must follow the count without a gap, hence a second pass after the names and ids
    // are written. ModuleAt depends only on g_mappings, so it picks the same modules again; three
    // of them give a stream of 4 + 3 * 108 = 328 bytes.
    for (std::size_t i = 0; i < g_mapping_count; ++i) {
      uint64_t base, size;
      if (!ModuleAt(i, base, size)) continue;
      uint8_t* m = g_scratch;
      std::memset(m, 0, kModuleSize);
      Put64(m, base);
      Put32(m + 8, static_cast<uint32_t>(size));
      Put32(m + 20, name_rvas[i]);
      Put32(m + 24, 0xFEEF04BD);  // VS_FIXEDFILEINFO signature
      Put32(m + 76, cv_sizes[i]);
      Put32(m + 80, cv_rvas[i]);
      w.Write(m, kModuleSize);
    }
    AddStream(kModuleListStream, rva, w.offset);
  }
  // Misc info: the process id.
  {
    uint8_t m[24] = {};
    Put32(m, 24);
    Put32(m + 4, 1);  // process id valid
    Put32(m + 8, static_cast<uint32_t>(::getpid()));
    uint32_t rva = w.Write(m, sizeof m);
    AddStream(kMiscInfoStream, rva, w.offset);
  }
  // The memory map as text, and a readable summary.
  {
    uint32_t rva = w.Write(g_maps, g_maps_length);
    AddStream(kLinuxMapsStream, rva, w.offset);
    BuildSummary(signal_number, info, uc, tid);
    g_text[g_text_length] = '\0';
    // One byte more than the text, so that the comment stream carries its NUL.
    rva = w.Write(g_text, g_text_length + 1);
    AddStream(kCommentStreamA, rva, w.offset);
  }

  // Filled in now because the stream count, sizes and RVAs are known only here. If a signal stops
  // the writer before this point, the front of the file stays zero.
  uint8_t header[kHeaderSize + kMaxStreams * kDirectoryEntrySize] = {};
  Put32(header, kSignature);
  Put32(header + 4, kVersion);
  Put32(header + 8, static_cast<uint32_t>(g_stream_count));
  Put32(header + 12, static_cast<uint32_t>(kHeaderSize));
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  Put32(header + 20, static_cast<uint32_t>(now.tv_sec));
  for (std::size_t i = 0; i < g_stream_count; ++i) {
    uint8_t* d = header + kHeaderSize + i * kDirectoryEntrySize;
    Put32(d, g_directory[i].type);
    Put32(d + 4, g_directory[i].size);
    Put32(d + 8, g_directory[i].rva);
  }
  ::pwrite(fd, header, kHeaderSize + g_stream_count * kDirectoryEntrySize, 0);
}

void UnhandledFailureFilter(int signal_number, siginfo_t* info, void* context) {
  // A failure inside the writer itself ends the process at once; a second failing thread waits for
  // the first to end it.
  long self = ::syscall(SYS_gettid);
  long expected = 0;
  // On failure the exchange stores the owner's thread id in expected, which tells a nested failure
  // on this thread from a failure on another one.
  if (!g_handler_thread.compare_exchange_strong(expected, self)) {
    if (expected == self) ::_exit(0);
    for (;;) ::pause();
  }
  // Static to keep more than 4 KiB off the signal stack; only the thread that won the exchange
  // reaches it.
  static char name[kFolderMax + 32];
  BuildNameInHandler(name);
  // If the file cannot be created, the process still ends, only without a dump. A dump already
  // bearing this name is replaced.
  int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);  // an older dump of the same second may have had other bits
    WriteDump(fd, signal_number, info, static_cast<const ucontext_t*>(context));
    ::close(fd);
  }
  ::_exit(0);
}

std::string FolderOfExecutable() {
  char path[kFolderMax];
  ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  // readlink adds no NUL and does not report a cut path, so a result that fills the buffer is
  // treated as cut and refused.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path - 1) return {};
  std::string full(path, static_cast<std::size_t>(length));
  std::size_t slash = full.rfind('/');
  if (slash == std::string::npos) return {};
  return full.substr(0, slash + 1);
}

// Owns the alternate stack of one thread and releases it when the thread ends. An empty memory
// pointer means that nothing was registered.
struct AltStack {
  void* memory = nullptr;
  std::size_t size = 0;
  ~AltStack() {
    if (memory == nullptr) return;
    // Must come before the unmapping; otherwise a signal in between would be delivered onto memory
    // that is gone.
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    ::sigaltstack(&disable, nullptr);
    ::munmap(memory, size);
  }
};
thread_local AltStack t_alt_stack;

}  // namespace

// BuildNameInHandler writes the same pattern by hand, as snprintf is not async-signal-safe, so a
// change here is needed there too. With tm_year 124 and tm_mon 0 the name begins with 2024.01.
std::string FormatDumpFileName(const std::string& folder, const std::tm& local) {
  char name[64];
  std::snprintf(name, sizeof name, "%d.%02d.%02d.%02d.%02d.%02d.dmp", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return folder + name;
}

std::string MakeDumpFileName() {
  std::string folder = FolderOfExecutable();
  if (folder.empty()) return {};
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return FormatDumpFileName(folder, local);
}

void PrepareCrashThread() {
  if (t_alt_stack.memory != nullptr) return;
  // Leaves 64 KiB beyond the system's suggested size, since the writer keeps buffers of several
  // KiB on this stack.
  std::size_t size = 64 * 1024 + static_cast<std::size_t>(SIGSTKSZ);
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = size;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(memory, size);
    return;
  }
  // Recorded only after sigaltstack accepted the memory, so the destructor does not act on a
  // failed attempt and a later call can try again.
  t_alt_stack.memory = memory;
  t_alt_stack.size = size;
}

bool InstallUnhandledFailureFilterInto(const std::string& folder) {
  // Two bytes are kept for an added '/' and the NUL, so the longest folder accepted has 4094
  // characters.
  if (folder.empty() || folder.size() + 2 > kFolderMax) return false;
  std::string with_slash = folder.back() == '/' ? folder : folder + "/";
  // Clearing the whole buffer supplies the NUL, also when a shorter folder replaces a longer one.
  std::memset(g_folder, 0, sizeof g_folder);
  std::memcpy(g_folder, with_slash.data(), with_slash.size());

  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Dump names use this offset for the life of the process, even when the local offset changes
  // later; installing again refreshes it.
  g_utc_offset_seconds = local.tm_gmtoff;
  long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  // The dump stores the count in one byte, so 255 stands for that many or more, and also for an
  // unknown count.
  g_processors = static_cast<uint8_t>(processors > 0 && processors < 255 ? processors : 255);
  // The first backtrace() loads the unwinder; do it now rather than in the handler.
  ::backtrace(g_frames, 1);
  PrepareCrashThread();

  struct sigaction action{};
  action.sa_sigaction = UnhandledFailureFilter;
  // SA_ONSTACK has effect only in threads that registered an alternate stack, which is why other
  // threads need PrepareCrashThread.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;  // a fault in the writer re-enters and exits
  sigemptyset(&action.sa_mask);
  for (int s : kSignals) ::sigaction(s, &action, nullptr);
  return true;
}

bool InstallUnhandledFailureFilter() { return InstallUnhandledFailureFilterInto(FolderOfExecutable()); }
