#pragma once
// The values of one XML answer of the command poll or the serial lookup; also the queued command
// record. Text fields are NUL-terminated UTF-8.
#include <cstdint>

struct ServerAnswer {
  int32_t code;
  int32_t cmdId;
  int32_t cmd;
  int32_t fwVer;
  int32_t fwSize;
  uint32_t reserved;  // never filled
  char prtSerial[64];
  char prtIp[64];
  char data[128];
  uint32_t fwUpYn;  // 1 only for the text "Y"
  char curDate[128];
  int32_t reqIntervalMs;  // "req_interval" seconds times 1000
  char devSerial[64];
};

// Stack size of the tokenizer that ReadServerAnswer runs.
inline constexpr uint32_t kServerAnswerStackSize = 5000;

// Feeds every byte of the NUL-terminated `text` to a fresh tokenizer and fills the fields of the leaf
// elements it knows (names matched without regard to case). Errors only reset the current key. The
// caller zero-fills `answer`. Always returns 1.
int ReadServerAnswer(const char* text, ServerAnswer& answer);
