// Decodes arbitrary datagrams as SNMP messages; whatever decodes must encode again and decode to the
// same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/snmp/ber.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that any read past the end is caught.
  std::vector<uint8_t> input(data, data + size);
  snmpber::Message message;
  if (snmpber::DecodeMessage(input.data(), input.data() + input.size(), message) != snmpber::DecodeError::kNone) {
    return 0;
  }
  std::vector<uint8_t> wire;
  if (!snmpber::EncodeMessage(message, wire)) abort();
  snmpber::Message again;
  if (snmpber::DecodeMessage(wire.data(), wire.data() + wire.size(), again) != snmpber::DecodeError::kNone) abort();
  if (!(again == message)) abort();
  return 0;
}
