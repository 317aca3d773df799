/*
 * Turns the build's hex setting into the 16 payload key bytes, falling back to the test key, and
 * records whether the two are the same.
 */
#include "config/settings/payload_key_setting.h"

#include <cstring>

#include "kv_build_settings.h"
#include "server/codec/payload_key.h"

namespace {

struct BuildKey {
  uint8_t bytes[16];
  bool isTest;
};

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// CMake has checked that the setting is empty or exactly 32 hex digits.
BuildKey MakeBuildKey() {
  BuildKey key{};
  const char* hex = KV_BUILD_PAYLOAD_KEY_HEX;
  if (std::strlen(hex) != 32) {
    std::memcpy(key.bytes, kTestPayloadKey, sizeof key.bytes);
    key.isTest = true;
    return key;
  }
  for (int i = 0; i < 16; ++i) key.bytes[i] = static_cast<uint8_t>(Nibble(hex[2 * i]) << 4 | Nibble(hex[2 * i + 1]));
  // A setting that spells out the test key counts as the test key too.
  key.isTest = std::memcmp(key.bytes, kTestPayloadKey, sizeof key.bytes) == 0;
  return key;
}

const BuildKey& TheKey() {
  // Built once on first use, so the returned pointer stays valid.
  static const BuildKey key = MakeBuildKey();
  return key;
}

}  // namespace

const uint8_t* BuildPayloadKey() { return TheKey().bytes; }
bool BuildUsesTestKey() { return TheKey().isTest; }
