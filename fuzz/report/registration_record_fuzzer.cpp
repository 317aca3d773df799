// The decoding half of ApplyRegistration: a command's data text to the action it asks for. Only the
// decoding is fuzzed; applying an action would probe the addresses the input names.
#include <cstddef>
#include <cstdint>
#include <string>

#include "log/debug_log.h"
#include "server/report/server_commands.h"

namespace {

class Quiet : public DebugOutput {
 public:
  void Write(const char*, std::size_t) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Quiet quiet;
  SetDebugOutput(&quiet);
  // As the poll delivers it: a NUL-terminated text of at most 127 characters, and longer ones too.
  const std::string text(reinterpret_cast<const char*>(data), size);
  RegistrationAction action;
  const RegistrationRecord record = DecodeRegistrationRecord(text.c_str());
  if (record.decoded > record.bytes.size()) __builtin_trap();
  if (ParseRegistrationRecord(record, action)) {
    if (action.action != '3' && action.action != '4' && action.action != '5') __builtin_trap();
    if (action.action == '3' && action.address.size() > 15) __builtin_trap();
  }

  // The raw bytes as a record with no zero fill behind them: every read must stay inside.
  RegistrationRecord raw;
  raw.bytes.assign(data, data + size);
  raw.decoded = size;
  ParseRegistrationRecord(raw, action);
  SetDebugOutput(nullptr);
  return 0;
}
