#include "server/http/http_transport.h"

#include <curl/curl.h>

#include <atomic>
#include <mutex>

namespace {
std::atomic<uint32_t> gConnectMs{kDefaultHttpTimeouts.connectMs};
std::atomic<uint32_t> gTotalMs{kDefaultHttpTimeouts.totalMs};
}  // namespace

bool HttpGlobalInit() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

HttpTimeouts GetHttpTimeouts() { return HttpTimeouts{gConnectMs.load(), gTotalMs.load()}; }

void SetHttpTimeouts(HttpTimeouts timeouts) {
  gConnectMs.store(timeouts.connectMs);
  gTotalMs.store(timeouts.totalMs);
}
