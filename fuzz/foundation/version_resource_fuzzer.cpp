// The PE version-resource and ELF note readers over arbitrary bytes.
#include <cstdint>

#include "platform/version/file_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)ReadPeFileVersion(data, size);
  (void)ReadElfVersionNote(data, size);
  return 0;
}
