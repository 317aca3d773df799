#pragma once
// Recordings of SNMP agents in the .snmprec text form: one "OID|TYPE|VALUE" line per variable, TYPE
// the BER tag number (2, 4, 5, 6, 64, 65, 66, 67, 68, 70), with an "x" suffix for a value given in
// hexadecimal (4x, 64x, 68x).
#include <cstddef>
#include <string>
#include <vector>

#include "platform/snmp/ber.h"

struct SnmprecEntry {
  std::vector<uint32_t> oid;
  snmpber::Value value;
};

struct SnmprecRecording {
  // Sorted by OID, each OID once (the first line of a repeated OID wins).
  std::vector<SnmprecEntry> entries;
  size_t skippedLines = 0;     // lines that were not a valid variable
  std::string firstError;      // "line N: why" of the first skipped line
};

// Parses one line (without its line end). False, with why, for a line that is not a valid variable.
bool ParseSnmprecLine(const std::string& line, SnmprecEntry& entry, std::string& why);

// Parses a whole text; never fails, bad lines are counted and skipped.
SnmprecRecording ParseSnmprecText(const std::string& text);

// Loads a file; false (with error) when it cannot be read.
bool LoadSnmprecFile(const std::string& path, SnmprecRecording& recording, std::string& error);

// Lexicographic order of OIDs, as SNMP walks them.
bool OidLess(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);
