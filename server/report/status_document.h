#pragma once
// The documents that the agent uploads and the small texts it builds for the list reports. Pure
// functions over caller buffers: no network, no settings file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct AgentSettings;
struct PrinterInfo;

// Size of the status document buffer; the text is at most one byte shorter, so it stays
// NUL-terminated and its padded length still fits.
inline constexpr uint32_t kStatusDocumentSize = 10000;
// Size of the walk-data document buffer.
inline constexpr uint32_t kWalkDocumentSize = 819200;

inline constexpr std::size_t kMaxUploadSupplies = 20;
inline constexpr std::size_t kMaxUploadCounters = 50;
inline constexpr std::size_t kMaxUploadAlerts = 20;

// Writes the status document of one printer (compact JSON: "dev", "prn", "supply", "counter",
// "alert") into the zero-filled `buffer` of `size` bytes. Returns the text length; `writerError`
// receives the JsonBodyWriter error (1 when the document was cut at the buffer's end).
uint32_t BuildStatusDocument(const PrinterInfo& record, const AgentSettings& settings, char* buffer,
                             uint32_t size, uint32_t* writerError = nullptr);

// The same as a string (the technician tool and tests).
std::string StatusDocumentText(const PrinterInfo& record, const AgentSettings& settings);

// Walk-data document: "dvs", "mdl", "ser", "prtip" and "data", the walk text split at every line
// feed (n line feeds give n + 1 strings). Same buffer rules as above.
uint32_t BuildWalkDocument(const PrinterInfo& printer, std::string_view walkText, const char* deviceSerial,
                           char* buffer, uint32_t size, uint32_t* writerError = nullptr);

// Which field of each printer a list parameter carries.
enum class ListField { kAddress, kMaker, kModel, kSerial };

// One list parameter: the field of every printer followed by "|", in list order; "" for no
// printers. A "|" inside a field is sent as "/" so the list splits into the right entries.
std::string BuildListParam(const std::vector<PrinterInfo>& printers, ListField field);

// Longest list text the server has been known to take (a 5120-byte buffer).
inline constexpr std::size_t kSearchListTextLimit = 5119;
