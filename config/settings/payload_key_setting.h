#pragma once
// The payload key of this build: KV_PAYLOAD_KEY_HEX of the build settings, or the test key
// (server/codec/payload_key.h) when that setting is empty.
#include <cstdint>

// The 16 key bytes.
const uint8_t* BuildPayloadKey();
// True when the build uses the public test key.
bool BuildUsesTestKey();
