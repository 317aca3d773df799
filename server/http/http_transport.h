#pragma once
// Process-wide set-up of the HTTP transport and the time-outs every exchange uses.
#include <cstddef>
#include <cstdint>

// Process-wide set-up of the transport, before any thread starts; main and the tests call it. The
// socket client needs none today, so it always succeeds; a false result would fail every exchange.
bool HttpGlobalInit();

// Time-outs of every exchange, in milliseconds. A server that accepts and never answers is given up
// after `totalMs`, so no pass is held for ever. Defaults: connect 10000, total 30000. A total of 0 sets
// no bound on the whole exchange; a connect time-out of 0 stands for 300000. Name resolution runs before
// the connect and cannot be cut short by either.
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
