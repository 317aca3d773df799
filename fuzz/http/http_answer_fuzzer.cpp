// The HTTP answer reader on arbitrary bytes, fed whole and again in pieces cut where the first byte
// says: both runs must end alike, and every part of the answer must stay within its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/http/http_answer.h"
#include "server/http/http_transport.h"

namespace {

void Check(const HttpAnswerParser& p) {
  if (!p.Finished()) std::abort();
  if (p.Failed() == p.error().empty()) std::abort();
  if (p.body().size() > kMaxHttpBodyBytes) std::abort();
  if (p.headerLines().size() > kMaxHttpHeaderLines) std::abort();
  for (const std::string& line : p.headerLines()) {
    if (line.size() > kMaxHttpLineBytes) std::abort();
  }
  if (p.Complete() && (p.status() < 200 || p.status() > 599 || p.headerLines().empty())) std::abort();
  if (p.overflow() && p.code() != HttpCode::kBodyTooLarge) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 7;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;

  HttpAnswerParser whole;
  whole.Feed(bytes, length);
  whole.EndOfStream();
  Check(whole);

  HttpAnswerParser pieces;
  for (size_t at = 0; at < length; at += step) pieces.Feed(bytes + at, length - at < step ? length - at : step);
  pieces.EndOfStream();
  Check(pieces);

  if (whole.code() != pieces.code() || whole.status() != pieces.status() || whole.body() != pieces.body() ||
      whole.headerLines() != pieces.headerLines()) {
    std::abort();
  }
  return 0;
}
