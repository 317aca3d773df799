/*
 * Runs ReadLedmDocuments and ReadLedmUsage against a local fake web server and checks both the
 * filled record and the paths that were requested. The request list shows where a sequence
 * stopped, which the bool result alone cannot tell. The server has to be created first, because
 * RecordFor copies its address into the record and the reader builds its URLs from there.
 */
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/ledm/hp_parser.h"
#include "tests/support/fake_printer_web.h"
#include "tests/support/test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

PrinterInfo RecordFor(const FakePrinterWeb& web) {
  PrinterInfo record = MakePrinterInfo();
  CopyField(record.ipAddress, web.Address());
  return record;
}

TEST(LedmOverHttp, AllThreeDocumentsAndTheEngineCounterBecomesTheTotal) {
  FakePrinterWeb web(LedmDocuments("ojpro8035e"));
  PrinterInfo record = RecordFor(web);
  ASSERT_TRUE(ReadLedmDocuments(record));
  EXPECT_THAT(web.Requested(), ElementsAre(kLedmConfigPath, kLedmStatusPath, kLedmUsagePath));
  EXPECT_EQ(FieldText(record.model), "HP OfficeJet Pro 8030 series");
  EXPECT_EQ(FieldText(record.alerts[0]), "inPowerSave");
  EXPECT_EQ(record.engineCount, 3981);
  // The usage document's own total is 3920; the engine counter has replaced it once all three
  // documents were read.
  EXPECT_EQ(record.totalCount, 3981);
  EXPECT_EQ(record.colorCount, 3114);
  EXPECT_EQ(record.SupplyCount(), 4u);
}

// This printer reports no PEID 5000 counter, so engineCount stays 0 and fails the minimum of 1.
// That check comes after the third parse, which is why the values are present despite the false
// result, and the total is still the 3879 from the printer subunit.
TEST(LedmOverHttp, UsageWithoutEngineCounterFailsButKeepsTheValues) {
  FakePrinterWeb web(LedmDocuments("lj100-m175nw"));
  PrinterInfo record = RecordFor(web);
  EXPECT_FALSE(ReadLedmDocuments(record));
  EXPECT_EQ(FieldText(record.serialNo), "CND8F5PF0F");
  EXPECT_EQ(record.engineCount, 0);
  EXPECT_EQ(record.totalCount, 3879);
  EXPECT_EQ(record.monoCount, 875);
}

TEST(LedmOverHttp, EngineCounterAloneBecomesTheTotal) {
  std::map<std::string, std::string> documents = LedmDocuments("ojpro8035e");
  // Only the usage document is swapped. It holds no impressions, so the total of 12345 can come
  // from nowhere but the engine counter.
  documents[kLedmUsagePath] =
      "<pudyn:ProductUsageDyn><pudyn:PonyExpressSubunit><pudyn:PECounter PEID=\"5000\">12345</pudyn:PECounter>"
      "</pudyn:PonyExpressSubunit></pudyn:ProductUsageDyn>";
  FakePrinterWeb web(documents);
  PrinterInfo record = RecordFor(web);
  ASSERT_TRUE(ReadLedmDocuments(record));
  EXPECT_EQ(record.engineCount, 12345);
  EXPECT_EQ(record.totalCount, 12345);
}

TEST(LedmOverHttp, FailedDocumentStopsTheSequence) {
  // The last entry of each requested list is the document that failed; nothing after it may be
  // fetched.
  struct StopCase {
    const char* name;
    std::map<std::string, std::string> documents;
    std::vector<std::string> requested;
  } cases[] = {
      // status document missing: 404
      {"missing", {{kLedmConfigPath, ReadLedmSample("ojpro8035e-ProductConfigDyn.xml")}}, {kLedmConfigPath, kLedmStatusPath}},
      // an HTML error page served with 200 in place of the configuration
      {"html", {{kLedmConfigPath, ReadLedmSample("envy6130e-404-DiscoveryTree.html")}}, {kLedmConfigPath}},
      // an empty body
      {"empty", {{kLedmConfigPath, ""}}, {kLedmConfigPath}},
  };
  for (StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedViewerTrace trace;
    FakePrinterWeb web(c.documents);
    PrinterInfo record = RecordFor(web);
    EXPECT_FALSE(ReadLedmDocuments(record));
    EXPECT_EQ(web.Requested(), c.requested);
    EXPECT_THAT(trace.Lines(), IsEmpty());  // Expat never ran on these
  }
}

TEST(LedmOverHttp, FieldsOfEarlierDocumentsStayWhenALaterOneIsMalformed) {
  std::map<std::string, std::string> documents = LedmDocuments("clj-m255dw");
  // The text contains the status document's name and so gets past the name check; the failure
  // comes from Expat, on the unclosed elements.
  documents[kLedmStatusPath] = "<psdyn:ProductStatusDyn><unclosed>";
  CapturedViewerTrace trace;
  FakePrinterWeb web(documents);
  PrinterInfo record = RecordFor(web);
  EXPECT_FALSE(ReadLedmDocuments(record));
  EXPECT_EQ(FieldText(record.model), "HP Color LaserJet M255dw");
  // Two trace lines are the mark of a malformed document. A failed fetch or a missing name would
  // leave the trace empty.
  EXPECT_EQ(trace.Lines().size(), 2u);
  EXPECT_THAT(web.Requested(), ElementsAre(kLedmConfigPath, kLedmStatusPath));
}

TEST(LedmOverHttp, UsageAloneKeepsThePrinterTotal) {
  FakePrinterWeb web({{kLedmUsagePath, ReadLedmSample("envy6000-ProductUsageDyn.xml")}});
  PrinterInfo record = RecordFor(web);
  ASSERT_TRUE(ReadLedmUsage(record));
  EXPECT_THAT(web.Requested(), ElementsAre(kLedmUsagePath));
  EXPECT_EQ(record.engineCount, 955);
  // The engine counter is 955, but reading usage alone does not copy it into the total.
  EXPECT_EQ(record.totalCount, 931);

  // With nothing to serve, the fetch itself fails and the result is false.
  FakePrinterWeb empty({});
  PrinterInfo missing = RecordFor(empty);
  EXPECT_FALSE(ReadLedmUsage(missing));
}

}  // namespace
