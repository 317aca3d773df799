#include "server/http/http_transport.h"

#include <atomic>

namespace {
std::atomic<uint32_t> gConnectMs{kDefaultHttpTimeouts.connectMs};
std::atomic<uint32_t> gTotalMs{kDefaultHttpTimeouts.totalMs};
}  // namespace

bool HttpGlobalInit() {
  // The socket client keeps no process-wide state; callers keep their start-up step all the same.
  return true;
}

HttpTimeouts GetHttpTimeouts() { return HttpTimeouts{gConnectMs.load(), gTotalMs.load()}; }

void SetHttpTimeouts(HttpTimeouts timeouts) {
  gConnectMs.store(timeouts.connectMs);
  gTotalMs.store(timeouts.totalMs);
}
