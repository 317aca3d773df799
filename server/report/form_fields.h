#pragma once
// How the report sources put fixed record fields into forms and documents.
#include <cstddef>
#include <string>

#include "common/printer/printer_info.h"
#include "platform/clock/tick_clock.h"
#include "server/http/download_client.h"

// Fixed fields may fill their array without a terminator; forms and writers want a whole string.
template <std::size_t N>
std::string FieldString(const char (&field)[N]) {
  return std::string(FieldText(field));
}

// Form values are UTF-8 here, so mode 1 sends the bytes percent-encoded as they are.
inline void AddFormText(DownloadClient& client, const char* name, const std::string& value) {
  client.AddParam(name, value.c_str(), static_cast<int>(value.size()));
}

// The tick count as the server has always received it: a decimal of the signed 32-bit value.
inline int TickParam() { return static_cast<int>(GetTickCount32()); }
