#pragma once
// The SNMP calls of the collection: a single GET, a list of GETs with retries, GETNEXT walks of a
// subtree, a column sum and a dump of the whole MIB view. Each call opens its own remote agent (community
// "public", port 161) and session and closes both before it returns; nothing is kept between calls.
// Failures are reported by the result and the caller's last-error text. Exceptions of the SNMP layer
// (an address that does not resolve, a session the engine refuses) pass through to the caller.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One element of a bounded walk.
struct SnmpWalkItem {
  char oid[255];
  char value[1024];
};

// GET of one OID. The marked UTF-8 octet string (0xFD 0xE8 prefix) arrives as UTF-8 text. One attempt.
bool GetSnmpData(std::string& lastError, const std::string& address, const std::string& oid, std::string& value,
                 uint32_t timeout);

// A GET per OID for the first `count` OIDs, each tried up to three times. Appends one text per returned
// variable, or one empty text for an OID that never answered, so the values stay aligned with the OIDs.
// Returns the size of `values` afterwards.
std::size_t GetSnmpDatas(const std::vector<std::string>& oids, const std::string& address, std::string& lastError,
                         std::size_t count, std::vector<std::string>& values, uint32_t timeout);

// GETNEXT walk of the subtree (textual prefix test) appending value texts. With singleStep, one step
// only. The walk also ends when the agent answers an OID not greater than the one asked for, or ends its
// MIB view. Returns false when a request failed; values appended before stay.
bool GetNextSnmpData(std::string& lastError, const std::string& address, const std::string& subtree, bool singleStep,
                     std::vector<std::string>& values, uint32_t timeout);

// The same walk into OID/value pairs, at most maxSteps steps; `items` is cleared first. Texts are cut to
// the item's fields.
bool GetNextSnmpRecords(std::string& lastError, const std::string& address, const std::string& subtree,
                        std::size_t maxSteps, std::vector<SnmpWalkItem>& items, uint32_t timeout);

// Sum of the leading integers of a walked column; 0 and false when the walk fails.
bool SumSnmpColumn(int32_t& target, std::string& lastError, const std::string& address, const std::string& subtree,
                   uint32_t timeout);

// Every value from the MIB-II system group on (at most 7999), one per line, line breaks and tabs inside
// values replaced by blanks; 10 s per answer. Returns the length of `text`.
std::size_t DumpSnmpWalk(const std::string& address, std::string& text);

// Numeric comparison of dotted OID texts (missing or non-numeric parts compare as empty): <0, 0, >0.
int CompareOidText(const std::string& a, const std::string& b);

// Leading decimal integer of a text (leading blanks and a sign allowed), 0 when there is none; values
// beyond the 32-bit range are held at its ends.
int32_t TextNumber(const std::string& text);
// TextNumber when above 0, else 0.
int32_t PositivePart(const std::string& text);

// Number of SNMP requests sent by these operations since the process started (for measurements).
uint64_t SnmpRequestsSent();
