/*
 * Feeds saved printer documents and short handwritten ones to ParseLedmDocument and compares the
 * PrinterInfo it fills with values worked out by hand. The LedmRealDocuments tests cover whole
 * files, while the LedmParser tests use small fragments that isolate one rule each, such as piece
 * handling, cutting, slot order or counter selection. Alerts and Supplies turn the record's fixed
 * arrays into vectors, so one comparison checks contents, order and length together. Where a test
 * also looks at trace or log lines, the capture object has to exist before the parse that writes
 * them.
 */
#include "common/ledm/hp_parser.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Copies the alert slots up to the first empty one. An alert stored behind a gap would not be
// returned, so a parser that skipped a slot shows up as a list that is too short. The kMaxAlerts
// bound ends the loop when the table is completely full.
std::vector<std::string> Alerts(const PrinterInfo& record) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kMaxAlerts; ++i) {
    if (record.alerts[i][0] == '\0') break;
    out.emplace_back(record.alerts[i]);
  }
  return out;
}

// A supply entry reduced to the four values the usage tests compare. The colour is a std::string
// so that equality looks at the characters and not at array addresses.
struct Supply {
  std::string color;
  int level;
  int type;
  int max;
  bool operator==(const Supply&) const = default;
};

// GoogleTest prints both sides of a failed EXPECT_EQ through this operator. It has to stay in the
// same namespace as Supply, or argument-dependent lookup misses it and the failure message falls
// back to raw bytes.
std::ostream& operator<<(std::ostream& out, const Supply& s) {
  return out << "{" << s.color << "," << s.level << "," << s.type << "," << s.max << "}";
}

// Supplies with a colour, in slot order (the laser documents give no capacity, so the upload's own
// end-of-list rule would hide them).
std::vector<Supply> Supplies(const PrinterInfo& record) {
  std::vector<Supply> out;
  for (const SupplyEntry& entry : record.supplies) {
    // The colour marks an entry as used, whatever its level or capacity. A level of 0 or below is
    // still a valid reading and must not end the list.
    if (entry.color[0] == '\0') break;
    out.push_back({entry.color, entry.level, entry.type, entry.maxCapacity});
  }
  return out;
}

// Configuration documents: values read off each file by hand. dd:Revision is the last one in the file
// (each piece replaces the field); the M182nw capture uses ns0/ns2/ns3 prefixes and gives nothing.
struct ConfigCase {
  const char* file;
  const char* model;
  const char* serial;
  const char* firmware;
  const char* language;
};
// The last row expects empty strings together with kLedmParsed: the text contains the document's
// name and is well-formed, which is all that result promises. Elements under unfamiliar prefixes
// simply match no rule.
const ConfigCase kConfigCases[] = {
    {"lj100-m175nw-ProductConfigDyn.xml", "HP LaserJet 100 colorMFP M175nw", "CND8F5PF0F", "1.0.11283.2", "en"},
    {"clj-m255dw-ProductConfigDyn.xml", "HP Color LaserJet M255dw", "REDACTED", "20250729", "it"},
    {"ojpro8035e-ProductConfigDyn.xml", "HP OfficeJet Pro 8030 series", "REDACTED", "MALBECPP1N004.2623B.00", "en"},
    {"clj-mfp-m182nw-ProductConfigDyn.xml", "", "", "", ""},
};

TEST(LedmRealDocuments, ConfigurationDocuments) {
  for (const ConfigCase& c : kConfigCases) {
    SCOPED_TRACE(c.file);
    // A fresh record for each file keeps one printer's values from satisfying the next row, above
    // all the row that expects empty fields.
    PrinterInfo record = MakePrinterInfo();
    ASSERT_EQ(ParseLedmDocument(ReadLedmSample(c.file), kLedmConfigDocument, record), kLedmParsed);
    EXPECT_EQ(FieldText(record.model), c.model);
    EXPECT_EQ(FieldText(record.serialNo), c.serial);
    EXPECT_EQ(FieldText(record.firmwareVersion), c.firmware);
    EXPECT_EQ(FieldText(record.deviceLanguage), c.language);
    // Configuration documents must not touch the counters; -1 is what totalCount holds while no
    // impression value has been read.
    EXPECT_EQ(record.totalCount, -1);
  }
}

// Status documents: the category goes to slot 0; each alert is its ID, then every text of its
// details, each followed by "@!@". LocStrings are outside any capture.
TEST(LedmRealDocuments, StatusDocuments) {
  // The shared head and tail of the consumable alerts. The yellow alert, for example, becomes
  // "genuineHP@!@Yellow@!@toner@!@1@!@acknowledgeConsumableState@!@". The tail starts with a
  // separator because the number before it is a detail text too.
  const std::string genuine = "genuineHP@!@";
  const std::string ack = "@!@acknowledgeConsumableState@!@";
  struct StatusCase {
    const char* file;
    std::vector<std::string> alerts;
  } cases[] = {
      {"lj100-m175nw-ProductStatusDyn.xml", {"ready"}},
      {"ojpro8035e-ProductStatusDyn.xml", {"inPowerSave"}},
      {"clj-mfp-m182nw-ProductStatusDyn.xml", {}},
      {"clj-m255dw-ProductStatusDyn.xml",
       {"inPowerSave", genuine + "Yellow@!@toner@!@1" + ack, genuine + "Magenta@!@toner@!@2" + ack,
        genuine + "Cyan@!@toner@!@3" + ack, genuine + "Black@!@toner@!@0" + ack}},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.file);
    PrinterInfo record = MakePrinterInfo();
    ASSERT_EQ(ParseLedmDocument(ReadLedmSample(c.file), kLedmStatusDocument, record), kLedmParsed);
    // Comparing the whole list also catches surplus alerts, such as text captured from outside the
    // alert details.
    EXPECT_EQ(Alerts(record), c.alerts);
  }
}

// Usage documents: engine counter from PEID 5000 only; the printer subunit's own impressions; one
// supply per marker colour, each value replaced by later ones of the same subunit entry (previous
// cartridge data, and the M175nw image drum that has no colour of its own).
TEST(LedmRealDocuments, UsageDocuments) {
  // In the rows with impressions, colour and mono add up to the total, for example 331 + 600 =
  // 931, which helps when checking a new row. An engine value of 0 means the document gave no PEID
  // 5000 counter, and -1 means no impressions were taken. Negative supply levels are kept as the
  // printer reports them, not clamped to 0.
  struct UsageCase {
    const char* file;
    int engine, total, color, mono;
    std::vector<Supply> supplies;
  } cases[] = {
      {"envy6000-ProductUsageDyn.xml", 955, 931, 331, 600, {{"CyanMagentaYellow", 0, 0, 0}, {"Black", 11, 0, 0}}},
      {"ojpro8035e-ProductUsageDyn.xml", 3981, 3920, 3114, 806,
       {{"Magenta", 20, 5, 112}, {"Cyan", 16, 5, 109}, {"Yellow", 31, 5, 109}, {"Black", 53, 5, 453}}},
      {"clj-m255dw-ProductUsageDyn.xml", 0, 1344, 892, 452,
       {{"Black", -20, 0, 0}, {"Cyan", -30, 0, 0}, {"Magenta", -102, 0, 0}, {"Yellow", -5, 0, 0}}},
      {"lj100-m175nw-ProductUsageDyn.xml", 0, 3879, 3004, 875,
       {{"Black", -38, 0, 0}, {"Cyan", 14, 0, 0}, {"Magenta", 17, 0, 0}, {"Yellow", 36, 0, 0}}},
      {"clj-mfp-m182nw-ProductUsageDyn.xml", 0, -1, -1, -1, {}},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.file);
    PrinterInfo record = MakePrinterInfo();
    ASSERT_EQ(ParseLedmDocument(ReadLedmSample(c.file), kLedmUsageDocument, record), kLedmParsed);
    EXPECT_EQ(record.engineCount, c.engine);
    // The parser leaves the impression total here even when an engine counter exists, as with 931
    // beside 955. Replacing it is the job of ReadLedmDocuments.
    EXPECT_EQ(record.totalCount, c.total);
    EXPECT_EQ(record.colorCount, c.color);
    EXPECT_EQ(record.monoCount, c.mono);
    EXPECT_EQ(Supplies(record), c.supplies);
  }
}

TEST(LedmRealDocuments, NonAsciiTextArrivesAsUtf8) {
  // The only non-ASCII text of the real documents sits in a LocString, which no rule captures; this
  // copy of a configuration fragment carries it where the model is read.
  std::string text =
      "<prdcfgdyn:ProductConfigDyn xmlns:prdcfgdyn=\"x\" xmlns:dd=\"y\"><dd:MakeAndModel>Modalit\xC3\xA0 "
      "\xE6\x89\x93\xE5\x8D\xB0</dd:MakeAndModel></prdcfgdyn:ProductConfigDyn>";
  PrinterInfo record = MakePrinterInfo();
  ASSERT_EQ(ParseLedmDocument(text, kLedmConfigDocument, record), kLedmParsed);
  // The handlers receive UTF-16, so this text is converted on the way in and back again on the way
  // out. The sample mixes a two-byte character with three-byte ones, and the bytes must come back
  // unchanged.
  EXPECT_EQ(FieldText(record.model), "Modalit\xC3\xA0 \xE6\x89\x93\xE5\x8D\xB0");
}

TEST(LedmParser, DocumentWithoutItsNameIsRefusedBeforeExpat) {
  CapturedViewerTrace trace;
  // Without a working capture the empty-trace check at the end would pass whatever the parser did.
  ASSERT_TRUE(trace.bound());
  std::string page = ReadLedmSample("envy6130e-404-DiscoveryTree.html");
  // An empty text lacks the document's name as well and would also give -102, so a sample that
  // failed to load must not be mistaken for a refused page.
  ASSERT_FALSE(page.empty());
  PrinterInfo record = MakePrinterInfo();
  EXPECT_EQ(ParseLedmDocument(page, kLedmConfigDocument, record), kLedmNotThisDocument);
  // The cast selects the const char* overload, which turns null into -102. Building a
  // std::string_view from a null pointer would be undefined behaviour.
  EXPECT_EQ(ParseLedmDocument(static_cast<const char*>(nullptr), kLedmConfigDocument, record), kLedmNotThisDocument);
  // A usage document offered as the status document is not the status document.
  EXPECT_EQ(ParseLedmDocument(ReadLedmSample("envy6000-ProductUsageDyn.xml"), kLedmStatusDocument, record),
            kLedmNotThisDocument);
  EXPECT_THAT(trace.Lines(), IsEmpty());  // no parse, so no parse-error trace
}

TEST(LedmParser, MalformedDocumentGivesMinus101AndTwoTraceLines) {
  struct MalformedCase {
    const char* text;
    const char* error;
    unsigned line;
  } cases[] = {
      {"<ProductConfigDyn><dd:MakeAndModel>X</ProductConfigDyn>", "mismatched tag", 1},
      {"<ProductUsageDyn>\n<a>\n", "no element found", 3},
      {"ProductStatusDyn but not XML", "syntax error", 1},
  };
  int type = 0;
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Created inside the loop so that the count of two covers this case alone.
    CapturedViewerTrace trace;
    PrinterInfo record = MakePrinterInfo();
    // Picks the type whose name occurs in the text. With a different type the parse would stop at
    // the name check with -102 and never produce the -101 expected here.
    int doc_type = std::string(c.text).find("Usage") != std::string::npos    ? kLedmUsageDocument
                   : std::string(c.text).find("Status") != std::string::npos ? kLedmStatusDocument
                                                                             : kLedmConfigDocument;
    EXPECT_EQ(ParseLedmDocument(c.text, doc_type, record), kLedmMalformed);
    std::vector<TraceLine> lines = trace.Lines();
    // An assertion, because the checks below index both lines.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 0);
    EXPECT_EQ(lines[0].message, std::string(c.error) + " at line " + std::to_string(c.line) + "\n");
    EXPECT_EQ(lines[1].level, 0);
    // The second line repeats the complete input after a fixed prefix. The prefix and the space
    // before the line break are compared exactly, so a change to the parser's wording has to be
    // made here too.
    EXPECT_EQ(lines[1].message, std::string("Parsere_Device Xml String: ") + c.text + " \n");
    ++type;
  }
}

// The serial number is written as soon as its text arrives, and the mismatched closing tag that
// follows does not roll it back. A caller that gets -101 must therefore expect a partly filled
// record.
TEST(LedmParser, FieldsParsedBeforeAnErrorStay) {
  PrinterInfo record = MakePrinterInfo();
  EXPECT_EQ(ParseLedmDocument("<ProductConfigDyn><dd:SerialNumber>SN1</dd:SerialNumber><x></y>",
                              kLedmConfigDocument, record),
            kLedmMalformed);
  EXPECT_EQ(FieldText(record.serialNo), "SN1");
}

// Expat may deliver one element's text in several calls, and each call that leaves text replaces
// the field. "HP &amp; Co" arrives as "HP ", "&" and " Co", so only " Co" remains. The last case
// checks that text equal to the element's own name is still taken as text.
TEST(LedmParser, OnlyTheLastTextPieceOfAnElementRemains) {
  struct PieceCase {
    const char* inner;
    const char* model;
  } cases[] = {
      {"HP\nOfficeJet", "OfficeJet"},       // a line break is a piece of its own, then dropped
      {"HP &amp; Co", " Co"},               // an entity splits the text into three pieces
      {"\tHP\tOfficeJet Pro\t", "HPOfficeJet Pro"},  // tabs are dropped from inside the piece
      {"dd:MakeAndModel", "dd:MakeAndModel"},
  };
  for (const PieceCase& c : cases) {
    SCOPED_TRACE(c.inner);
    PrinterInfo record = MakePrinterInfo();
    // The tag is written in a different letter case than in the real documents, so these cases
    // pass only if element names are compared without regard to case.
    std::string text = std::string("<ProductConfigDyn><DD:makeandmodel>") + c.inner + "</DD:makeandmodel></ProductConfigDyn>";
    ASSERT_EQ(ParseLedmDocument(text, kLedmConfigDocument, record), kLedmParsed);
    EXPECT_EQ(FieldText(record.model), c.model);
  }
}

TEST(LedmParser, LongTextsAreCutToTheirFields) {
  std::string long_model(300, 'M');
  std::string long_language(40, 'l');
  std::string text = "<ProductConfigDyn><dd:MakeAndModel>" + long_model + "</dd:MakeAndModel><dd:DeviceLanguage>" +
                     long_language + "</dd:DeviceLanguage></ProductConfigDyn>";
  PrinterInfo record = MakePrinterInfo();
  ASSERT_EQ(ParseLedmDocument(text, kLedmConfigDocument, record), kLedmParsed);
  // The fields are zero-terminated arrays, so the last byte is not available for text: 127 of the
  // 300 letters survive here, and 15 of the 40 in the language field.
  EXPECT_EQ(FieldText(record.model), std::string(127, 'M'));
  EXPECT_EQ(FieldText(record.deviceLanguage), std::string(15, 'l'));

  // A character that would straddle the field's end is left out whole.
  std::string accented = std::string(14, 'e') + "\xC3\xA9";
  // The text is 14 + 2 = 16 bytes, one more than the field can hold, and a plain cut at 15 would
  // leave half of the accented letter. Reusing the record also shows that a shorter value fully
  // replaces the 15 letters stored before.
  ParseLedmDocument("<ProductConfigDyn><dd:DeviceLanguage>" + accented + "</dd:DeviceLanguage></ProductConfigDyn>",
                    kLedmConfigDocument, record);
  EXPECT_EQ(FieldText(record.deviceLanguage), std::string(14, 'e'));
}

// Categories are numbered from slot 0 in every parse and overwrite what is there, unlike alerts,
// which go behind existing entries. The two old texts must therefore be gone afterwards.
TEST(LedmParser, StatusCategoriesOverwriteSlotsFromZeroUpToTwenty) {
  PrinterInfo record = MakePrinterInfo();
  CopyField(record.alerts[0], "old first");
  CopyField(record.alerts[1], "old second");
  std::string text = "<psdyn:ProductStatusDyn>";
  // Two more categories than there are slots: c20 and c21 must be dropped, neither wrapping round
  // to slot 0 nor replacing c19.
  for (int i = 0; i < 22; ++i) text += "<pscat:StatusCategory>c" + std::to_string(i) + "</pscat:StatusCategory>";
  text += "</psdyn:ProductStatusDyn>";
  ASSERT_EQ(ParseLedmDocument(text, kLedmStatusDocument, record), kLedmParsed);
  std::vector<std::string> alerts = Alerts(record);
  // Has to hold before front() and back() are called, which are undefined on an empty vector.
  ASSERT_EQ(alerts.size(), 20u);
  EXPECT_EQ(alerts.front(), "c0");
  EXPECT_EQ(alerts.back(), "c19");
}

TEST(LedmParser, AlertIsItsFirstPieceAndItsDetailPiecesWithSeparators) {
  PrinterInfo record = MakePrinterInfo();
  // Occupies slot 0 to show that an alert goes to the first free slot and leaves earlier entries
  // alone.
  CopyField(record.alerts[0], "kept");
  std::string text =
      "<psdyn:ProductStatusDyn><psdyn:AlertTable>"
      "<psdyn:Alert><ad:ProductStatusAlertID>A</ad:ProductStatusAlertID><dd:SequenceNumber>7</dd:SequenceNumber>"
      "<ad:AlertDetails><x>B</x><y>C</y></ad:AlertDetails><dd:ResourceURI>/u</dd:ResourceURI></psdyn:Alert>"
      "<psdyn:Alert><ad:ProductStatusAlertID>D</ad:ProductStatusAlertID></psdyn:Alert>"
      "</psdyn:AlertTable></psdyn:ProductStatusDyn>";
  ASSERT_EQ(ParseLedmDocument(text, kLedmStatusDocument, record), kLedmParsed);
  // In the first alert "A" is the opening piece, the 7 comes before the details and is skipped, B
  // and C are detail texts, and "/u" comes after the details and is skipped. The second alert has
  // no details and still ends with a separator.
  EXPECT_THAT(Alerts(record), ElementsAre("kept", "A@!@B@!@C@!@", "D@!@"));
}

TEST(LedmParser, AlertTextIsBoundedBySlot) {
  std::string text = "<psdyn:ProductStatusDyn><psdyn:Alert><i>A</i><ad:AlertDetails>";
  // Each detail adds six letters and a three-byte separator, so the complete text would be 4 +
  // 1000 * 9 = 9004 bytes, far more than a slot takes.
  for (int i = 0; i < 1000; ++i) text += "<d>detail</d>";
  text += "</ad:AlertDetails></psdyn:Alert></psdyn:ProductStatusDyn>";
  PrinterInfo record = MakePrinterInfo();
  ASSERT_EQ(ParseLedmDocument(text, kLedmStatusDocument, record), kLedmParsed);
  EXPECT_EQ(FieldText(record.alerts[0]).size(), kAlertTextSize - 1);
  // The start must survive the cut: "A@!@" is 4 bytes, "detail@!@" brings it to 13, and the 14th
  // is the first letter of the next detail.
  EXPECT_EQ(FieldText(record.alerts[0]).substr(0, 14), "A@!@detail@!@d");
}

// The element name, the attribute name and its value must all fit before a number is taken; case
// and quote style do not matter. Reading stops at the first non-digit, so "77 pages" gives 77 and
// "none" gives 0. A number too large for an int ends at 2147483647 instead of wrapping.
TEST(LedmParser, EngineCounterOnlyFromPeid5000) {
  struct CounterCase {
    const char* counters;
    int engine;
  } cases[] = {
      {"<pudyn:PECounter PEID=\"5000\">12345</pudyn:PECounter>", 12345},
      {"<PUDYN:pecounter peid='5000'>77 pages</PUDYN:pecounter>", 77},
      {"<pudyn:PECounter PEID=\"5001\">9</pudyn:PECounter>", 0},
      {"<pudyn:PECounter>9</pudyn:PECounter>", 0},
      {"<pudyn:PECounter PEID=\"5000\">none</pudyn:PECounter>", 0},
      {"<pudyn:PECounter PEID=\"5000\">99999999999</pudyn:PECounter>", 2147483647},
  };
  for (const CounterCase& c : cases) {
    SCOPED_TRACE(c.counters);
    PrinterInfo record = MakePrinterInfo();
    std::string text = std::string("<pudyn:ProductUsageDyn><pudyn:PonyExpressSubunit>") + c.counters +
                       "</pudyn:PonyExpressSubunit></pudyn:ProductUsageDyn>";
    ASSERT_EQ(ParseLedmDocument(text, kLedmUsageDocument, record), kLedmParsed);
    EXPECT_EQ(record.engineCount, c.engine);
    // The parser does not derive a total from the engine counter, so without impressions it stays
    // unset.
    EXPECT_EQ(record.totalCount, -1);
  }
}

TEST(LedmParser, TwentyOneMarkerColoursFillTwentySlotsAndLogTheRest) {
  CapturedLog log;
  std::string text = "<pudyn:ProductUsageDyn><pudyn:ConsumableSubunit>";
  // A level before the first colour has no entry to go to.
  text += "<dd:ConsumableRawPercentageLevelRemaining>66</dd:ConsumableRawPercentageLevelRemaining>";
  // Every consumable sends four pieces: colour, type, level and capacity. The level is i + 1,
  // different in each slot, so a value stored in a neighbouring entry is noticed; the stray 66
  // from above matches none of them.
  for (int i = 0; i < 21; ++i) {
    text += "<pudyn:Consumable><dd:MarkerColor>c" + std::to_string(i) +
            "</dd:MarkerColor><dd:ConsumableTypeEnum>INK</dd:ConsumableTypeEnum>"
            "<dd:ConsumableRawPercentageLevelRemaining>" + std::to_string(i + 1) +
            "</dd:ConsumableRawPercentageLevelRemaining><dd:SupplyFillLevel>100</dd:SupplyFillLevel></pudyn:Consumable>";
  }
  text += "</pudyn:ConsumableSubunit></pudyn:ProductUsageDyn>";
  PrinterInfo record = MakePrinterInfo();
  ASSERT_EQ(ParseLedmDocument(text, kLedmUsageDocument, record), kLedmParsed);
  // Only the first 19 entries are complete; the twentieth is checked separately below.
  for (int i = 0; i < 19; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(FieldText(record.supplies[i].color), "c" + std::to_string(i));
    EXPECT_EQ(record.supplies[i].level, i + 1);
    // The type text INK is stored as the number 5.
    EXPECT_EQ(record.supplies[i].type, 5);
    EXPECT_EQ(record.supplies[i].maxCapacity, 100);
  }
  EXPECT_EQ(FieldText(record.supplies[19].color), "c19");
  EXPECT_EQ(record.supplies[19].level, 0);
  EXPECT_EQ(record.supplies[19].type, 0);
  EXPECT_EQ(record.supplies[19].maxCapacity, 0);
  // Three pieces of colour 20 after its colour, then the four pieces of colour 21.
  std::vector<std::string> lines = log.Lines();
  // Three pieces plus four make seven lines, so one line is logged per dropped piece and not per
  // dropped supply.
  EXPECT_EQ(lines.size(), 7u);
  for (const std::string& line : lines) EXPECT_EQ(line, "MAX_SUPPLY index overflower:19");
}

// The leading 1 stands outside the printer subunit and is ignored. The subunit then supplies 931,
// 600 and 331, which uses up the three values the parser accepts, so the 930 of the nested media
// section cannot replace 931. The 5 inside the consumable and the copier's 15 and 14 are outside
// the subunit again.
TEST(LedmParser, ImpressionsComeFromThePrinterSubunitOnly) {
  // Two colours (a two-cartridge inkjet) and a copier subunit after the consumables: its counters
  // must not replace the printer's.
  std::string text =
      "<pudyn:ProductUsageDyn><dd:TotalImpressions>1</dd:TotalImpressions>"
      "<pudyn:PrinterSubunit><dd:TotalImpressions>931</dd:TotalImpressions>"
      "<dd:MonochromeImpressions>600</dd:MonochromeImpressions><dd:ColorImpressions>331</dd:ColorImpressions>"
      "<pudyn:UsageByMedia><dd:TotalImpressions>930</dd:TotalImpressions></pudyn:UsageByMedia></pudyn:PrinterSubunit>"
      "<pudyn:ConsumableSubunit><pudyn:Consumable><dd:MarkerColor>Black</dd:MarkerColor>"
      "<dd:TotalImpressions>5</dd:TotalImpressions></pudyn:Consumable><pudyn:Consumable><dd:MarkerColor>Color"
      "</dd:MarkerColor></pudyn:Consumable></pudyn:ConsumableSubunit>"
      "<pudyn:CopyApplicationSubunit><dd:TotalImpressions>15</dd:TotalImpressions>"
      "<dd:MonochromeImpressions>14</dd:MonochromeImpressions></pudyn:CopyApplicationSubunit></pudyn:ProductUsageDyn>";
  PrinterInfo record = MakePrinterInfo();
  ASSERT_EQ(ParseLedmDocument(text, kLedmUsageDocument, record), kLedmParsed);
  EXPECT_EQ(record.totalCount, 931);
  EXPECT_EQ(record.monoCount, 600);
  EXPECT_EQ(record.colorCount, 331);
}

TEST(LedmParser, DocumentTypeFromContent) {
  EXPECT_EQ(DetectLedmDocumentType(ReadLedmSample("clj-m255dw-ProductConfigDyn.xml")), kLedmConfigDocument);
  EXPECT_EQ(DetectLedmDocumentType(ReadLedmSample("clj-m255dw-ProductStatusDyn.xml")), kLedmStatusDocument);
  // Parsing this file yields no values, yet its type is recognised, because detection looks only
  // for the document's name.
  EXPECT_EQ(DetectLedmDocumentType(ReadLedmSample("clj-mfp-m182nw-ProductUsageDyn.xml")), kLedmUsageDocument);
  EXPECT_EQ(DetectLedmDocumentType(ReadLedmSample("envy6130e-404-DiscoveryTree.html")), -1);
  // The root decides even when another document's name comes first in the text.
  EXPECT_EQ(DetectLedmDocumentType("<?xml version=\"1.0\"?><!-- ProductUsageDyn --><x:ProductStatusDyn/>"),
            kLedmStatusDocument);
}

}  // namespace
