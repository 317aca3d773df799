/*
 * Turns one XML answer into the fields of a ServerAnswer in a single pass, without building a
 * tree. ReadServerAnswer drives the tokenizer byte by byte: a start tag sets the current key,
 * content bytes gather in a value buffer, and an end tag hands both to StoreValue, which converts
 * or copies by name. An empty key means there is nothing to store, and this is how elements with
 * children, attributes or errors are passed over.
 */
#include "server/tokenizer/server_answer.h"

#include <cstring>

#include "server/tokenizer/markup_tokenizer.h"

namespace {

constexpr size_t kKeySize = 128;
// Holds 1023 bytes, more than the largest text field, so the cut that shows in a text field is the
// one CopyText makes.
constexpr size_t kValueSize = 1024;

// Decimal value of a text: optional white space and sign, then digits; stops at the first other
// character. Saturates instead of overflowing.
int64_t ParseDecimal(const char* text) {
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r') ++text;
  bool negative = false;
  if (*text == '-' || *text == '+') negative = *text++ == '-';
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    // Digits past this bound are read but dropped, so the result stays below 10^12 and the caller
    // can still multiply it by 1000 within 64 bits.
    if (value < 100000000000LL) value = value * 10 + (*text - '0');
  }
  return negative ? -value : value;
}

int32_t ToInt32(int64_t value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// Copies at most size - 1 bytes, never ending inside a UTF-8 sequence.
void CopyText(char* dest, size_t size, const char* text, size_t length) {
  size_t n = length < size - 1 ? length : size - 1;
  // text[n] is the first byte left out; while it is a continuation byte, the cut moves back to the
  // start of that character. With size 64 and 62 ASCII bytes before a 2-byte character, n goes
  // from 63 to 62.
  if (n < length) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(dest, text, n);
  dest[n] = '\0';
}

template <size_t N>
void CopyText(char (&dest)[N], const char* text, size_t length) {
  CopyText(dest, N, text, length);
}

void StoreValue(const char* key, const char* value, size_t length, ServerAnswer& a) {
  if (std::strcmp(key, "code") == 0) a.code = ToInt32(ParseDecimal(value));
  else if (std::strcmp(key, "cmd_id") == 0) a.cmdId = ToInt32(ParseDecimal(value));
  else if (std::strcmp(key, "cmd") == 0) a.cmd = ToInt32(ParseDecimal(value));
  else if (std::strcmp(key, "fw_ver") == 0) a.fwVer = ToInt32(ParseDecimal(value));
  else if (std::strcmp(key, "fw_size") == 0) a.fwSize = ToInt32(ParseDecimal(value));
  else if (std::strcmp(key, "prt_serial") == 0) CopyText(a.prtSerial, value, length);
  else if (std::strcmp(key, "prt_ip") == 0) CopyText(a.prtIp, value, length);
  else if (std::strcmp(key, "data") == 0) CopyText(a.data, value, length);
  else if (std::strcmp(key, "fw_up_yn") == 0) a.fwUpYn = std::strcmp(value, "Y") == 0 ? 1 : 0;
  else if (std::strcmp(key, "cur_date") == 0) CopyText(a.curDate, value, length);
  else if (std::strcmp(key, "req_interval") == 0) a.reqIntervalMs = ToInt32(ParseDecimal(value) * 1000);
  else if (std::strcmp(key, "dev_serial") == 0) CopyText(a.devSerial, value, length);
}

}  // namespace

int ReadServerAnswer(const char* text, ServerAnswer& answer) {
  if (text == nullptr) return 1;
  char stack[kServerAnswerStackSize];
  MarkupTokenizer tokenizer;
  tokenizer.Init(stack, sizeof(stack));

  char key[kKeySize] = {};
  char value[kValueSize] = {};
  size_t valueLength = 0;
  bool valueOpen = false;

  for (const char* p = text; *p != '\0'; ++p) {
    const int code = tokenizer.Step(static_cast<uint8_t>(*p));
    switch (code) {
      case kTokNone:
        break;
      case kTokElemStart: {
        size_t i = 0;
        for (const char* n = tokenizer.elementName; *n != '\0' && i < kKeySize - 1; ++n, ++i) {
          const char c = *n;
          key[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        }
        key[i] = '\0';
        valueLength = 0;
        value[0] = '\0';
        valueOpen = false;
        break;
      }
      case kTokContent: {
        if (!valueOpen) valueLength = 0;
        // Every byte of the token: a reference can stand for up to four UTF-8 bytes.
        for (const char* d = tokenizer.data; *d != '\0' && d < tokenizer.data + sizeof(tokenizer.data);
             ++d) {
          if (valueLength < kValueSize - 1) value[valueLength++] = *d;
        }
        value[valueLength] = '\0';
        valueOpen = true;
        break;
      }
      case kTokElemEnd:
        // The key is empty here for an outer element, because the end of its last child cleared
        // it.
        if (key[0] != '\0') StoreValue(key, value, valueLength, answer);
        key[0] = '\0';
        valueLength = 0;
        value[0] = '\0';
        valueOpen = false;
        break;
      default:
        // Attributes, processing instructions and errors land here, so an element that carries one
        // is not stored, even if its text was already collected.
        key[0] = '\0';
        break;
    }
  }
  return 1;
}
