#pragma once
// The test payload key: every test, the local management server and a build whose KV_PAYLOAD_KEY_HEX
// setting is empty use it. It is public and must never protect real data.
#include <cstdint>

// ASCII "KvMpsTestKey0001".
inline constexpr uint8_t kTestPayloadKey[16] = {0x4b, 0x76, 0x4d, 0x70, 0x73, 0x54, 0x65, 0x73,
                                                0x74, 0x4b, 0x65, 0x79, 0x30, 0x30, 0x30, 0x31};
inline constexpr const char kTestPayloadKeyHex[] = "4b764d7073546573744b657930303031";
