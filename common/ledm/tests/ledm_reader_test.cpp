#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/ledm/hp_parser.h"
#include "tests/support/test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A printer's web server on loopback: serves the documents it was given, 404 for everything else,
// and remembers which paths were asked for.
class FakePrinterWeb {
 public:
  explicit FakePrinterWeb(std::map<std::string, std::string> documents) : documents_(std::move(documents)) {
    server_.Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requested_.push_back(request.path);
      }
      auto found = documents_.find(request.path);
      if (found == documents_.end()) {
        response.status = 404;
        response.set_content("<html><body>Not Found</body></html>", "text/html");
        return;
      }
      response.set_content(found->second, "text/xml");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The socket already listens after the bind; early connections wait in its backlog.
  }
  ~FakePrinterWeb() {
    server_.stop();
    thread_.join();
  }
  // What the record's ipAddress holds for this printer.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Requested() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requested_;
  }

 private:
  std::map<std::string, std::string> documents_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requested_;
};

const char kConfigPath[] = "/DevMgmt/ProductConfigDyn.xml";
const char kStatusPath[] = "/DevMgmt/ProductStatusDyn.xml";
const char kUsagePath[] = "/DevMgmt/ProductUsageDyn.xml";

std::map<std::string, std::string> PrinterDocuments(const std::string& prefix) {
  return {{kConfigPath, ReadLedmSample(prefix + "-ProductConfigDyn.xml")},
          {kStatusPath, ReadLedmSample(prefix + "-ProductStatusDyn.xml")},
          {kUsagePath, ReadLedmSample(prefix + "-ProductUsageDyn.xml")}};
}

PrinterInfo RecordFor(const FakePrinterWeb& web) {
  PrinterInfo record = MakePrinterInfo();
  CopyField(record.ipAddress, web.Address());
  return record;
}

TEST(LedmOverHttp, AllThreeDocumentsAndTheEngineCounterBecomesTheTotal) {
  FakePrinterWeb web(PrinterDocuments("ojpro8035e"));
  PrinterInfo record = RecordFor(web);
  ASSERT_TRUE(ReadLedmDocuments(record));
  EXPECT_THAT(web.Requested(), ElementsAre(kConfigPath, kStatusPath, kUsagePath));
  EXPECT_EQ(FieldText(record.model), "HP OfficeJet Pro 8030 series");
  EXPECT_EQ(FieldText(record.alerts[0]), "inPowerSave");
  EXPECT_EQ(record.engineCount, 3981);
  EXPECT_EQ(record.totalCount, 3981);
  EXPECT_EQ(record.colorCount, 3114);
  EXPECT_EQ(record.SupplyCount(), 4u);
}

TEST(LedmOverHttp, UsageWithoutEngineCounterFailsButKeepsTheValues) {
  FakePrinterWeb web(PrinterDocuments("lj100-m175nw"));
  PrinterInfo record = RecordFor(web);
  EXPECT_FALSE(ReadLedmDocuments(record));
  EXPECT_EQ(FieldText(record.serialNo), "CND8F5PF0F");
  EXPECT_EQ(record.engineCount, 0);
  EXPECT_EQ(record.totalCount, 3879);
  EXPECT_EQ(record.monoCount, 875);
}

TEST(LedmOverHttp, EngineCounterAloneBecomesTheTotal) {
  std::map<std::string, std::string> documents = PrinterDocuments("ojpro8035e");
  documents[kUsagePath] =
      "<pudyn:ProductUsageDyn><pudyn:PonyExpressSubunit><pudyn:PECounter PEID=\"5000\">12345</pudyn:PECounter>"
      "</pudyn:PonyExpressSubunit></pudyn:ProductUsageDyn>";
  FakePrinterWeb web(documents);
  PrinterInfo record = RecordFor(web);
  ASSERT_TRUE(ReadLedmDocuments(record));
  EXPECT_EQ(record.engineCount, 12345);
  EXPECT_EQ(record.totalCount, 12345);
}

TEST(LedmOverHttp, FailedDocumentStopsTheSequence) {
  struct StopCase {
    const char* name;
    std::map<std::string, std::string> documents;
    std::vector<std::string> requested;
  } cases[] = {
      // status document missing: 404
      {"missing", {{kConfigPath, ReadLedmSample("ojpro8035e-ProductConfigDyn.xml")}}, {kConfigPath, kStatusPath}},
      // an HTML error page served with 200 in place of the configuration
      {"html", {{kConfigPath, ReadLedmSample("envy6130e-404-DiscoveryTree.html")}}, {kConfigPath}},
      // an empty body
      {"empty", {{kConfigPath, ""}}, {kConfigPath}},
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
  std::map<std::string, std::string> documents = PrinterDocuments("clj-m255dw");
  documents[kStatusPath] = "<psdyn:ProductStatusDyn><unclosed>";
  CapturedViewerTrace trace;
  FakePrinterWeb web(documents);
  PrinterInfo record = RecordFor(web);
  EXPECT_FALSE(ReadLedmDocuments(record));
  EXPECT_EQ(FieldText(record.model), "HP Color LaserJet M255dw");
  EXPECT_EQ(trace.Lines().size(), 2u);
  EXPECT_THAT(web.Requested(), ElementsAre(kConfigPath, kStatusPath));
}

TEST(LedmOverHttp, UsageAloneKeepsThePrinterTotal) {
  FakePrinterWeb web({{kUsagePath, ReadLedmSample("envy6000-ProductUsageDyn.xml")}});
  PrinterInfo record = RecordFor(web);
  ASSERT_TRUE(ReadLedmUsage(record));
  EXPECT_THAT(web.Requested(), ElementsAre(kUsagePath));
  EXPECT_EQ(record.engineCount, 955);
  EXPECT_EQ(record.totalCount, 931);

  FakePrinterWeb empty({});
  PrinterInfo missing = RecordFor(empty);
  EXPECT_FALSE(ReadLedmUsage(missing));
}

}  // namespace
