#pragma once
// Process-wide set-up of the HTTP transport (libcurl) and the time-outs every exchange uses.
#include <cstddef>
#include <cstdint>

// Initialises libcurl once. main calls it before any thread starts; tests call it too. Further calls do
// nothing. Returns false when libcurl cannot be initialised (every exchange then fails).
bool HttpGlobalInit();

// Time-outs of every exchange, in milliseconds. A server that accepts and never answers is given up
// after `totalMs`, so no pass is held for ever. Defaults: connect 10000, total 30000.
struct HttpTimeouts {
  uint32_t connectMs;
  uint32_t totalMs;
};
inline constexpr HttpTimeouts kDefaultHttpTimeouts{10000, 30000};
HttpTimeouts GetHttpTimeouts();
// Replaces the time-outs of exchanges started from now on (tests shorten them). Thread-safe.
void SetHttpTimeouts(HttpTimeouts timeouts);

// Largest response body either client keeps; a longer answer fails the exchange.
inline constexpr std::size_t kMaxHttpBodyBytes = 8u * 1024u * 1024u;
