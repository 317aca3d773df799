/*
 * Turns a printer's configuration, status or usage XML into fields of a PrinterInfo record. Parse
 * resets its state, checks that the text mentions the wanted document and runs Expat, whose
 * callbacks lead to OnElementStart, OnCharacterData and OnElementEnd. The tag handlers maintain
 * the current element name, the capture switch and the section flags; the text handler uses them
 * to choose the field for a piece of text. Values go into the record as they arrive, so a document
 * found malformed halfway may already have changed it. DetectLedmDocumentType works without a
 * parser and yields the type number that Parse takes.
 */
#include "common/ledm/hp_parser.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "log/debug_log.h"
#include "log/viewer_trace.h"
#include "platform/text/bounded_copy.h"
#include "platform/text/utf_convert.h"

// The callbacks below reinterpret XML_Char pointers as char16_t; with another character width they
// would misread names and text.
static_assert(sizeof(XML_Char) == sizeof(char16_t), "kv_ledm needs Expat's UTF-16 build (libexpatw)");

namespace {

// This limit and the next count UTF-8 bytes, applied after the conversion from UTF-16.
constexpr std::size_t kElementNameLimit = 254;
constexpr std::size_t kPieceLimit = 2047;
// The error trace shows the start of the document; the viewer's formatter keeps far less than this.
constexpr std::size_t kTracedTextLimit = 4096;
// Closes every part of an alert's text, the last one included, unless the slot size cuts it off.
constexpr char kAlertSeparator[] = "@!@";

struct DocumentInfo {
  const char* name;
  const char* path;
};
// Indexed by document type, so the row order must match the type constants. kLedmUsageDocument
// must stay the last row, as it is the upper bound of the range checks and loops.
constexpr DocumentInfo kDocuments[] = {
    {"ProductConfigDyn", "/DevMgmt/ProductConfigDyn.xml"},
    {"ProductStatusDyn", "/DevMgmt/ProductStatusDyn.xml"},
    {"ProductUsageDyn", "/DevMgmt/ProductUsageDyn.xml"},
};

// Folds only A to Z, independent of the locale; bytes of multi-byte UTF-8 characters pass
// unchanged.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Needs a non-null, zero-terminated text, which is how Expat passes element and attribute names.
std::size_t Utf16Length(const char16_t* text) {
  std::size_t length = 0;
  while (text[length] != u'\0') ++length;
  return length;
}

// Cuts UTF-8 text to at most `limit` bytes without splitting a character.
void CutUtf8(std::string& text, std::size_t limit) { text.resize(Utf8CutLength(text, limit)); }

std::string NameText(const char16_t* name) { return Utf16ToUtf8(name, Utf16Length(name)); }

// The leading decimal integer of a text (sign allowed, leading blanks skipped), 0 when there is none;
// values beyond 32 bits are clamped instead of wrapping.
int32_t LeadingNumber(const std::string& text) {
  // "87%" gives 87, "n/a" gives 0 and "5000000000" gives 2147483647. strtoll itself saturates
  // beyond 64 bits, so still longer digit strings end at the same clamps.
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str()) return 0;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// The pointer is the CHpParser that Parse registered with XML_SetUserData; Expat's C callbacks use
// it to get back to the object.
CHpParser* ParserOf(void* user_data) { return static_cast<CHpParser*>(user_data); }

void XMLCALL StartHandler(void* user_data, const XML_Char* name, const XML_Char** attributes) {
  ParserOf(user_data)->OnElementStart(reinterpret_cast<const char16_t*>(name),
                                      reinterpret_cast<const char16_t**>(attributes));
}

void XMLCALL EndHandler(void* user_data, const XML_Char* name) {
  ParserOf(user_data)->OnElementEnd(reinterpret_cast<const char16_t*>(name));
}

void XMLCALL CharacterHandler(void* user_data, const XML_Char* data, int length) {
  ParserOf(user_data)->OnCharacterData(reinterpret_cast<const char16_t*>(data), length);
}

// Frees the Expat parser on every return path of Parse, the malformed one included.
struct ExpatParserDeleter {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using ExpatParser = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ExpatParserDeleter>;

}  // namespace

// Null for a type outside the table, which Parse relies on to reject an unknown type before any
// parsing.
const char* LedmDocumentName(int type) {
  if (type < 0 || type > kLedmUsageDocument) return nullptr;
  return kDocuments[type].name;
}

const char* LedmDocumentPath(int type) {
  if (type < 0 || type > kLedmUsageDocument) return nullptr;
  return kDocuments[type].path;
}

int DetectLedmDocumentType(std::string_view text) {
  // The root element's name decides (a status document may mention another document in a resource
  // URI); the first start tag that is not a declaration or a comment is the root.
  std::size_t pos = 0;
  while ((pos = text.find('<', pos)) != std::string_view::npos) {
    // Stepping one character past this '<' lets the next search find the following one.
    if (pos + 1 < text.size() && (text[pos + 1] == '?' || text[pos + 1] == '!')) {
      ++pos;
      continue;
    }
    std::size_t end = text.find_first_of(" \t\r\n/>", pos + 1);
    std::string_view root = text.substr(pos + 1, end == std::string_view::npos ? std::string_view::npos : end - pos - 1);
    for (int type = 0; type <= kLedmUsageDocument; ++type) {
      // A substring search, because the root carries a namespace prefix: "pudyn:ProductUsageDyn"
      // matches "ProductUsageDyn".
      if (root.find(kDocuments[type].name) != std::string_view::npos) return type;
    }
    break;
  }
  // Without a match in the root, any mention in the text counts, and the lowest type number wins
  // if several are mentioned.
  for (int type = 0; type <= kLedmUsageDocument; ++type) {
    if (text.find(kDocuments[type].name) != std::string_view::npos) return type;
  }
  return -1;
}

int CHpParser::Parse(std::string_view text, int type, PrinterInfo& record) {
  // A fresh state for every document, so nothing a broken document leaves half-set reaches the next.
  record_ = &record;
  // Selects the branch in all three event handlers, so it must be set before Expat runs.
  type_ = type;
  elementName_.clear();
  capture_ = false;
  inAlert_ = false;
  inAlertDetails_ = false;
  inConsumable_ = false;
  inPrinterSubunit_ = false;
  // For a status document this is the next alert slot, starting at 0; for a usage document it is
  // the current supply entry.
  index_ = 0;
  impressionCount_ = 0;
  alertText_.clear();

  const char* name = LedmDocumentName(type);
  // A cheap test before Expat is started; the record is untouched on this path.
  if (name == nullptr || text.data() == nullptr || text.find(name) == std::string_view::npos) {
    return kLedmNotThisDocument;
  }

  ExpatParser parser(XML_ParserCreate(nullptr));
  if (!parser) {
    DebugLog("LEDM parser could not be created\n");
    return kLedmMalformed;
  }
  // The handlers get their object through this pointer, so it has to be in place before XML_Parse.
  XML_SetUserData(parser.get(), this);
  XML_SetElementHandler(parser.get(), StartHandler, EndHandler);
  XML_SetCharacterDataHandler(parser.get(), CharacterHandler);

  // One final parse call; only a text beyond Expat's int length is fed in several pieces.
  XML_Status status = XML_STATUS_OK;
  std::size_t offset = 0;
  do {
    std::size_t piece = std::min<std::size_t>(text.size() - offset, INT_MAX);
    // Expat must be told which piece is final, or it could not report a document that ends too
    // early.
    bool last = offset + piece == text.size();
    status = XML_Parse(parser.get(), text.data() + offset, static_cast<int>(piece), last ? 1 : 0);
    offset += piece;
  } while (status == XML_STATUS_OK && offset < text.size());

  if (status != XML_STATUS_OK) {
    ViewerTrace(KV_TRACE_SITE(0), "%s at line %u\n", XML_ErrorString(XML_GetErrorCode(parser.get())),
                static_cast<unsigned>(XML_GetCurrentLineNumber(parser.get())));
    // The view need not be zero-terminated, so the start is copied into a string before it is
    // printed with %s.
    std::string shown(text.substr(0, kTracedTextLimit));
    ViewerTrace(KV_TRACE_SITE(0), "Parsere_Device Xml String: %s \n", shown.c_str());
    return kLedmMalformed;
  }
  return kLedmParsed;
}

// Sets up the state for the text that follows. Expat is created without namespace handling, so
// names arrive with their prefix as written and are compared that way.
void CHpParser::OnElementStart(const char16_t* name16, const char16_t** attributes) {
  std::string name = NameText(name16);
  bool store = true;
  switch (type_) {
    case kLedmConfigDocument:
      capture_ = true;
      break;
    case kLedmStatusDocument:
      if (EqualsNoCase(name, "pscat:StatusCategory")) {
        capture_ = true;
      } else if (EqualsNoCase(name, "psdyn:Alert")) {
        capture_ = true;
        inAlert_ = true;
      } else if (EqualsNoCase(name, "ad:AlertDetails")) {
        capture_ = true;
        inAlertDetails_ = true;
      }
      break;
    case kLedmUsageDocument:
      capture_ = true;
      if (EqualsNoCase(name, "pudyn:PrinterSubunit")) {
        inConsumable_ = false;
        inPrinterSubunit_ = true;
        index_ = 0;
        impressionCount_ = 0;
      } else if (EqualsNoCase(name, "pudyn:ConsumableSubunit")) {
        inConsumable_ = true;
        // No entry is current until the first marker colour of this subunit raises the index to 0.
        index_ = -1;
      } else if (EqualsNoCase(name, "pudyn:PECounter")) {
        // Only the counter with PEID 5000 may set the engine count. For another one the previous
        // element name stays, so its text is not taken as a PECounter value.
        store = false;
        for (const char16_t** attribute = attributes; attribute && attribute[0] && attribute[1]; attribute += 2) {
          if (EqualsNoCase(NameText(attribute[0]), "PEID") && EqualsNoCase(NameText(attribute[1]), "5000")) {
            store = true;
            break;
          }
        }
      }
      break;
    default:
      break;
  }
  if (store) {
    CutUtf8(name, kElementNameLimit);
    elementName_ = std::move(name);
  }
}

void CHpParser::OnElementEnd(const char16_t* name16) {
  std::string name = NameText(name16);
  switch (type_) {
    case kLedmConfigDocument:
      capture_ = false;
      break;
    case kLedmStatusDocument:
      if (EqualsNoCase(name, "pscat:StatusCategory")) {
        capture_ = false;
      } else if (EqualsNoCase(name, "psdyn:Alert")) {
        capture_ = false;
        inAlert_ = false;
        inAlertDetails_ = false;
        // Done at the closing tag because the details are appended to the text while the alert is
        // open.
        record_->StoreAlerts({std::string_view(alertText_)});
      } else if (EqualsNoCase(name, "ad:AlertDetails")) {
        capture_ = false;
        inAlertDetails_ = false;
      }
      break;
    case kLedmUsageDocument:
      capture_ = false;
      if (EqualsNoCase(name, "pudyn:ConsumableSubunit")) {
        inConsumable_ = false;
      } else if (EqualsNoCase(name, "pudyn:PrinterSubunit")) {
        inPrinterSubunit_ = false;
      }
      break;
    default:
      break;
  }
  // Text after a closing tag belongs to no named element. Inside an alert capture can still be on,
  // so the old name must not linger.
  elementName_.clear();
}

void CHpParser::OnCharacterData(const char16_t* data, int length) {
  // The length comes from Expat and the data is not zero-terminated.
  if (!capture_ || data == nullptr || length <= 0) return;
  // Line feeds and tabs are layout, never content; a piece of nothing else is skipped.
  std::u16string kept;
  kept.reserve(static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i) {
    if (data[i] != u'\n' && data[i] != u'\t') kept.push_back(data[i]);
  }
  if (kept.empty()) return;
  std::string piece = Utf16ToUtf8(kept.data(), kept.size());
  // Cut after the conversion, since one UTF-16 unit can take up to three bytes in UTF-8.
  CutUtf8(piece, kPieceLimit);
  if (piece.empty()) return;

  switch (type_) {
    case kLedmConfigDocument:
      HandleConfigText(piece);
      break;
    case kLedmStatusDocument:
      HandleStatusText(piece);
      break;
    case kLedmUsageDocument:
      HandleUsageText(piece);
      break;
    default:
      break;
  }
}

// Matches on the element name alone, not its parents, so a later element of the same name
// overwrites the field.
void CHpParser::HandleConfigText(const std::string& piece) {
  PrinterInfo& r = *record_;
  if (EqualsNoCase(elementName_, "dd:MakeAndModel")) {
    CopyField(r.model, piece);
  } else if (EqualsNoCase(elementName_, "dd:SerialNumber")) {
    CopyField(r.serialNo, piece);
  } else if (EqualsNoCase(elementName_, "dd:Revision")) {
    CopyField(r.firmwareVersion, piece);
  } else if (EqualsNoCase(elementName_, "dd:DeviceLanguage")) {
    CopyField(r.deviceLanguage, piece);
  }
}

void CHpParser::HandleStatusText(const std::string& piece) {
  // The bound is checked before the write, so categories beyond kMaxAlerts are dropped.
  if (EqualsNoCase(elementName_, "pscat:StatusCategory") && index_ >= 0 && index_ < static_cast<int>(kMaxAlerts)) {
    CopyField(record_->alerts[index_], piece);
    ++index_;
  }
  if (inAlert_) {
    // The first piece in an alert replaces the text of the previous alert and clears the flag;
    // detail pieces are then appended. "low" followed by the detail "Cyan" becomes
    // "low@!@Cyan@!@".
    alertText_ = piece + kAlertSeparator;
    inAlert_ = false;
  } else if (inAlertDetails_) {
    alertText_ += piece;
    alertText_ += kAlertSeparator;
  }
  // The alert ends up in one slot, so more than a slot's worth is never kept.
  CutUtf8(alertText_, kAlertTextSize - 1);
}

void CHpParser::HandleUsageText(const std::string& piece) {
  PrinterInfo& r = *record_;
  // Tested before the consumable branch, so the engine count is taken in whichever section the
  // counter stands.
  if (EqualsNoCase(elementName_, "pudyn:PECounter")) {
    r.engineCount = LeadingNumber(piece);
  }
  if (inConsumable_) {
    // Checked before the increment below, so the index never goes past the last supply entry.
    if (index_ >= static_cast<int>(kMaxSupplies) - 1) {
      DebugLog("MAX_SUPPLY index overflower:%d", index_);
      return;
    }
    if (EqualsNoCase(elementName_, "dd:MarkerColor")) {
      // A marker colour opens a new entry, and the values after it go to that entry: the first
      // colour moves the index from -1 to 0, the second to 1.
      ++index_;
      CopyField(r.supplies[index_].color, piece);
      return;
    }
    if (index_ < 0) return;  // no marker colour yet in this subunit: no entry to write to
    SupplyEntry& supply = r.supplies[index_];
    if (EqualsNoCase(elementName_, "dd:ConsumableTypeEnum")) {
      // Any other type text leaves the entry's type as it was.
      if (EqualsNoCase(piece, "ink")) supply.type = 5;
    } else if (EqualsNoCase(elementName_, "dd:ConsumableRawPercentageLevelRemaining")) {
      supply.level = LeadingNumber(piece);
    } else if (EqualsNoCase(elementName_, "dd:SupplyFillLevel")) {
      supply.maxCapacity = LeadingNumber(piece);
    }
    return;
  }
  // The printer's own page counts are the first impression values of the printer subunit; copier,
  // fax and per-media counts elsewhere in the document must not replace them.
  if (!inPrinterSubunit_ || impressionCount_ >= 3) return;
  // Each stored value counts towards the limit of three. After total 1200, colour 300 and
  // monochrome 900 the count is 3, and later impressions are ignored until another printer subunit
  // resets it.
  if (EqualsNoCase(elementName_, "dd:TotalImpressions")) {
    r.totalCount = LeadingNumber(piece);
    ++impressionCount_;
  } else if (EqualsNoCase(elementName_, "dd:ColorImpressions")) {
    r.colorCount = LeadingNumber(piece);
    ++impressionCount_;
  } else if (EqualsNoCase(elementName_, "dd:MonochromeImpressions")) {
    r.monoCount = LeadingNumber(piece);
    ++impressionCount_;
  }
}

// Uses a parser of its own per call, so calls share no parsing state.
int ParseLedmDocument(std::string_view text, int type, PrinterInfo& record) {
  CHpParser parser;
  return parser.Parse(text, type, record);
}

int ParseLedmDocument(const char* text, int type, PrinterInfo& record) {
  // A string_view must not be built from a null pointer. The empty view has null data, so Parse
  // answers kLedmNotThisDocument.
  if (text == nullptr) {
    CHpParser parser;
    return parser.Parse(std::string_view(), type, record);
  }
  return ParseLedmDocument(std::string_view(text), type, record);
}
