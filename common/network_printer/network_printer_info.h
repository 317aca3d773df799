#pragma once
// Identification and SNMP collection of network printers: the vendor table, model and serial reads,
// the per-vendor collection plan. Operations return true/1 for success and write their own log lines;
// exceptions of the SNMP layer (SNMPErrorException, caught by reference) pass through to the caller.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/network_printer/oid_tables.h"
#include "common/network_printer/snmp_retrieval.h"
#include "common/printer/printer_info.h"

struct VendorEntry {
  uint32_t code;
  char name[16];
};

inline constexpr std::size_t kVendorTableSize = 16;
extern const VendorEntry VendorTable[kVendorTableSize];

// Time-outs for one answer, in milliseconds.
inline constexpr uint32_t kCollectTimeout = 5000;
inline constexpr uint32_t kSearchTimeout = 3000;
inline constexpr uint32_t kCommandTimeout = 8000;

// The wait for one answer during CollectPrinterInfo (kCollectTimeout unless a test shortens it, so that
// printers that stop answering cost milliseconds instead of minutes there). 0 restores the default.
void SetCollectionTimeout(uint32_t milliseconds);
uint32_t CollectionTimeout();

// Code of the first table entry whose name starts the text (case-sensitive); 12 for none or null.
uint32_t GetVendorCode(const char* text);
// Display name (first table name of the matched code), or nullptr.
const char* GetVendorName(const char* text);

// Identifies the vendor at record.ipAddress from sysDescr.0, then prtInputVendorName.1.1; sets
// vendorCode and, on success, maker.
bool GetPrinterMaker(PrinterInfo& record, std::string& lastError, uint32_t timeout);
// Probes one address: identification, then model and serial. 1 when a known vendor answered.
int FindPrinter(PrinterInfo& record, std::string& lastError, const std::string& address, uint32_t timeout);

// Model and serial number from the vendor's own OIDs; false without OIDs for the vendor or when nothing
// came back. The field is only replaced by a non-empty text.
bool ReadModelName(PrinterInfo& record, std::string& lastError, uint32_t timeout);
bool ReadSerialNumber(PrinterInfo& record, std::string& lastError, uint32_t timeout);
// Both of the above; always true.
bool ReadModelAndSerial(PrinterInfo& record, std::string& lastError, uint32_t timeout);

// One full collection of a network printer by the plan of its seeded vendorCode; true when the plan ran
// to its end. What a failed step already wrote stays in the record.
bool CollectPrinterInfo(std::string& lastError, PrinterInfo& record);
// The common first step: identification, general statuses and the supply columns.
bool ReadGeneralStatus(PrinterInfo& record, std::string& lastError);
// The Printer MIB alert descriptions, after a probe that the Printer MIB answers.
bool ReadPrinterAlerts(std::string& lastError, const std::string& address, std::vector<std::string>& list);

// The LEDM steps of the HP plan, reading the documents of record.ipAddress into the record. Defined by
// the LEDM reader when it is built in; otherwise they report failure.
bool CollectLedmDocuments(PrinterInfo& record);
bool CollectLedmUsage(PrinterInfo& record);
