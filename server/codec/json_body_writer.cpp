/*
 * Builds JSON text one character at a time in the caller's buffer, with every character passing
 * through one bounds check that sets a lasting error. A small stack remembers, for each open
 * object or array, its kind and how many entries it has, which decides the commas and the closing
 * bracket. The caller supplies the order: Key before each object value, Element before each array
 * value, End for each nested level, then Close. Open, Key "a", BeginArray, Element, Int 1,
 * Element, Int 2, End, Close gives {"a":[1,2]}.
 */
#include "server/codec/json_body_writer.h"

#include <cinttypes>
#include <cstdio>

void JsonBodyWriter::Put(char c) {
  if (error_ != kOk) return;
  // A null position means that there is no buffer, which is reported as full. Characters written
  // before the error stay in place.
  if (position_ == nullptr || length() >= capacity_) {
    error_ = kBufferFull;
    return;
  }
  *position_++ = c;
}

void JsonBodyWriter::PutText(const char* text) {
  if (text == nullptr) return;
  for (const char* p = text; *p != '\0' && error_ == kOk; ++p) Put(*p);
}

// Quote, backslash and control characters are escaped; nothing else is touched, so texts without them
// come out byte for byte as written.
void JsonBodyWriter::PutQuoted(const char* text) {
  static const char kHex[] = "0123456789abcdef";
  Put('"');
  // A null text is written as an empty string, "", not as the word null.
  for (const char* p = text ? text : ""; *p != '\0' && error_ == kOk; ++p) {
    // With a signed char, UTF-8 bytes from 0x80 up would be negative and fall into the below-0x20
    // branch.
    const unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"': Put('\\'); Put('"'); break;
      case '\\': Put('\\'); Put('\\'); break;
      case '\n': Put('\\'); Put('n'); break;
      case '\r': Put('\\'); Put('r'); break;
      case '\t': Put('\\'); Put('t'); break;
      case '\b': Put('\\'); Put('b'); break;
      case '\f': Put('\\'); Put('f'); break;
      default:
        if (c < 0x20) {
          Put('\\'); Put('u'); Put('0'); Put('0');
          Put(kHex[c >> 4]); Put(kHex[c & 0xf]);
        } else {
          Put(static_cast<char>(c));
        }
    }
  }
  Put('"');
}

// Starts afresh on any buffer, clearing an earlier error. The root object occupies stack level 0,
// so depth 0 means that just the root is open.
uint32_t JsonBodyWriter::Open(char* buffer, uint32_t capacity) {
  buffer_ = buffer;
  position_ = buffer;
  capacity_ = buffer ? capacity : 0;
  error_ = kOk;
  depth_ = 0;
  rootKind_ = kObject;
  stack_[0] = {kObject, 0};
  Put('{');
  return error_;
}

uint32_t JsonBodyWriter::Key(const char* name) {
  if (error_ != kOk) return error_;
  Level& level = stack_[depth_];
  if (level.kind != kObject) return error_ = kNotInObject;
  // The comma belongs to the entry that follows it, so the first entry gets none and nothing
  // trails the last.
  if (level.count > 0) Put(',');
  ++level.count;
  PutQuoted(name);
  Put(':');
  return error_;
}

uint32_t JsonBodyWriter::String(const char* text) {
  if (error_ != kOk) return error_;
  PutQuoted(text);
  return error_;
}

// Copies the text unescaped, so it must already be valid JSON. Whether a value is due here is not
// checked.
uint32_t JsonBodyWriter::Raw(const char* text) {
  if (error_ != kOk) return error_;
  PutText(text);
  return error_;
}

uint32_t JsonBodyWriter::Int(int64_t value) {
  // The longest int64_t, the minimum, takes 20 characters plus the NUL.
  char digits[24];
  std::snprintf(digits, sizeof digits, "%" PRId64, value);
  return Raw(digits);
}

uint32_t JsonBodyWriter::Begin(Kind kind, char opener) {
  if (error_ != kOk) return error_;
  Put(opener);
  if (error_ != kOk) return error_;
  // The opener is already written, as the text sent after an error shows what was attempted.
  if (depth_ + 1 >= kMaxDepth) return error_ = kTooDeep;
  // The deepest usable index is 31, which allows 31 levels inside the root. The parent's entry was
  // already counted by Key or Element.
  stack_[++depth_] = {kind, 0};
  return error_;
}

uint32_t JsonBodyWriter::BeginObject() { return Begin(kObject, '{'); }
uint32_t JsonBodyWriter::BeginArray() { return Begin(kArray, '['); }

uint32_t JsonBodyWriter::Element() {
  if (error_ != kOk) return error_;
  Level& level = stack_[depth_];
  if (level.kind != kArray) return error_ = kNotInArray;
  if (level.count > 0) Put(',');
  ++level.count;
  return error_;
}

uint32_t JsonBodyWriter::End() {
  if (error_ != kOk) return error_;
  // The root is not closed here; that is left to Close.
  if (depth_ == 0) return error_ = kNothingToClose;
  const Kind kind = stack_[depth_].kind;
  --depth_;
  Put(kind == kObject ? '}' : ']');
  return error_;
}

uint32_t JsonBodyWriter::Close() {
  // The root bracket is written at depth 0 alone, so every nested level must be ended first.
  if (error_ == kOk && depth_ == 0) Put(rootKind_ == kObject ? '}' : ']');
  return error_;
}
