#pragma once
// A compact, bounded JSON text writer over a caller's zero-filled buffer. Once an error is set every
// operation does nothing and returns it. It never writes past `capacity`; the caller reserves one byte
// beyond it so the text stays NUL-terminated.
//
// String values and keys are escaped as JSON requires (quote, backslash, control characters below
// 0x20); every other byte, UTF-8 included, is copied as it is, so ordinary texts give exactly the
// bytes of an unescaped writer.
#include <cstddef>
#include <cstdint>

class JsonBodyWriter {
 public:
  enum Error : uint32_t {
    kOk = 0,
    kBufferFull = 1,
    kNotInArray = 2,
    kNotInObject = 3,
    kTooDeep = 4,
    kNothingToClose = 5,
  };
  static constexpr uint32_t kMaxDepth = 32;

  uint32_t Open(char* buffer, uint32_t capacity);
  uint32_t Key(const char* name);
  uint32_t String(const char* text);
  uint32_t Raw(const char* text);
  uint32_t BeginObject();
  uint32_t BeginArray();
  uint32_t Element();
  uint32_t End();
  uint32_t Close();

  // Convenience: Raw of a decimal number.
  uint32_t Int(int64_t value);

  uint32_t error() const { return error_; }
  uint32_t length() const { return static_cast<uint32_t>(position_ - buffer_); }
  uint32_t depth() const { return depth_; }
  const char* data() const { return buffer_; }

 private:
  enum Kind : uint8_t { kObject, kArray };
  struct Level {
    Kind kind;
    uint32_t count;
  };
  void Put(char c);
  void PutText(const char* text);
  void PutQuoted(const char* text);
  uint32_t Begin(Kind kind, char opener);

  char* buffer_ = nullptr;
  uint32_t capacity_ = 0;
  char* position_ = nullptr;
  uint32_t error_ = 0;
  Kind rootKind_ = kObject;
  Level stack_[kMaxDepth] = {};
  uint32_t depth_ = 0;
};
