// ReadServerAnswer on arbitrary bytes, and the tokenizer itself with a small stack, checking that its
// pointers and buffers stay inside their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/tokenizer/markup_tokenizer.h"
#include "server/tokenizer/server_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // ends at the first NUL when read
  ServerAnswer answer;
  std::memset(&answer, 0, sizeof(answer));
  ReadServerAnswer(text.c_str(), answer);
  if (answer.prtSerial[sizeof(answer.prtSerial) - 1] != '\0' || answer.data[sizeof(answer.data) - 1] != '\0' ||
      answer.curDate[sizeof(answer.curDate) - 1] != '\0' || answer.devSerial[sizeof(answer.devSerial) - 1] != '\0' ||
      answer.prtIp[sizeof(answer.prtIp) - 1] != '\0') {
    std::abort();
  }

  char stack[24];
  MarkupTokenizer t;
  t.Init(stack, sizeof(stack));
  for (size_t i = 0; i < size; ++i) {
    const int code = t.Step(data[i]);
    if (code < -4 || code > 9) std::abort();
    if (t.stackLength == 0 || t.stackLength >= sizeof(stack)) std::abort();
    if (t.elementName < stack || t.elementName >= stack + sizeof(stack)) std::abort();
    if (std::memchr(t.data, '\0', sizeof(t.data)) == nullptr) std::abort();
    if ((code == kTokElemStart || code == kTokContent) && std::strlen(t.elementName) >= sizeof(stack)) {
      std::abort();
    }
  }
  return 0;
}
