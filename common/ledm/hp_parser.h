#pragma once
// The HP LEDM document parser: reads the configuration, status and usage documents that HP printers
// publish (over HTTP or over their USB device interface) and writes what it finds into a PrinterInfo.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/printer/printer_info.h"

// Document types, in the order they are read.
inline constexpr int kLedmConfigDocument = 0;
inline constexpr int kLedmStatusDocument = 1;
inline constexpr int kLedmUsageDocument = 2;

// Results of ParseLedmDocument.
inline constexpr int kLedmParsed = 1;
inline constexpr int kLedmNotThisDocument = -102;  // text missing or without the document's name
inline constexpr int kLedmMalformed = -101;        // not well-formed XML

// The name that must occur in a document's text ("ProductConfigDyn", ...) and its path on the printer
// ("/DevMgmt/ProductConfigDyn.xml", ...); nullptr for an unknown type.
const char* LedmDocumentName(int type);
const char* LedmDocumentPath(int type);

// The type of a saved document judged by its content: the first of the three names that occurs in its
// root element's name, else the first that occurs anywhere; -1 when none does.
int DetectLedmDocumentType(std::string_view text);

// One parse of one document. The parse state lives in the object and is reset at the start of every
// Parse; the record is written through as the document is read, so fields parsed before an XML error
// stay. Not thread-safe: use one object per thread (ParseLedmDocument makes its own).
class CHpParser {
 public:
  // 1 when the text was parsed, -102 when it does not contain the document's name (Expat is not called),
  // -101 when the XML is not well-formed (two viewer trace lines tell where).
  int Parse(std::string_view text, int type, PrinterInfo& record);

  // Expat's handlers; public only so that the C callbacks can reach them.
  void OnElementStart(const char16_t* name, const char16_t** attributes);
  void OnElementEnd(const char16_t* name);
  void OnCharacterData(const char16_t* data, int length);

 private:
  void HandleConfigText(const std::string& piece);
  void HandleStatusText(const std::string& piece);
  void HandleUsageText(const std::string& piece);

  PrinterInfo* record_ = nullptr;
  int type_ = kLedmConfigDocument;
  std::string elementName_;  // current element, UTF-8, at most 254 bytes; empty after any element ends
  bool capture_ = false;
  bool inAlert_ = false;
  bool inAlertDetails_ = false;
  bool inConsumable_ = false;
  bool inPrinterSubunit_ = false;
  int index_ = 0;             // status category slot, or supply entry inside a consumable subunit
  int impressionCount_ = 0;   // impression values taken from the printer subunit, at most three
  std::string alertText_;
};

// Parses one document into the record (see CHpParser::Parse). A null text gives -102.
int ParseLedmDocument(const char* text, int type, PrinterInfo& record);
int ParseLedmDocument(std::string_view text, int type, PrinterInfo& record);

// Fetches the configuration, status and usage documents from "http://<ipAddress><path>" and parses them
// in that order; a failed fetch or parse ends the sequence with false. After the usage document the
// engine counter must be at least 1; it then becomes totalCount.
bool ReadLedmDocuments(PrinterInfo& record);

// Fetches and parses the usage document only; true when it parsed. totalCount is left as parsed.
bool ReadLedmUsage(PrinterInfo& record);
