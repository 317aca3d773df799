// The HP plan's LEDM steps: SNMP from a recording on 127.0.0.2:161 and the printer's web server on
// 127.0.0.2:80, in the test's own network namespace.
#include <httplib.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/include/snmp/SNMPManager.h"
#include "common/network_printer/network_printer_info.h"
#include "common/network_printer/tests/test_support.h"
#include "tests/support/test_support.h"

namespace {

constexpr char kAddress[] = "127.0.0.2";
constexpr char kConfigPath[] = "/DevMgmt/ProductConfigDyn.xml";
constexpr char kStatusPath[] = "/DevMgmt/ProductStatusDyn.xml";
constexpr char kUsagePath[] = "/DevMgmt/ProductUsageDyn.xml";

// The printer's web server: the three documents of one recorded printer, and the paths asked for.
class PrinterWeb {
 public:
  explicit PrinterWeb(const std::string& prefix) {
    documents_ = {{kConfigPath, ReadLedmSample(prefix + "-ProductConfigDyn.xml")},
                  {kStatusPath, ReadLedmSample(prefix + "-ProductStatusDyn.xml")},
                  {kUsagePath, ReadLedmSample(prefix + "-ProductUsageDyn.xml")}};
    server_.Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requested_.push_back(request.path);
      }
      const auto found = documents_.find(request.path);
      if (found == documents_.end()) {
        response.status = 404;
        return;
      }
      response.set_content(found->second, "text/xml");
    });
    bound_ = server_.bind_to_port(kAddress, 80);
    if (bound_) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PrinterWeb() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return bound_; }
  std::vector<std::string> Requested() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requested_;
  }

 private:
  std::map<std::string, std::string> documents_;
  httplib::Server server_;
  bool bound_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requested_;
};

class HpLedmPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SNMPManager::Instance().Startup();
    responder_ = ServeFile("hp-color-laserjet-m452nw", kAddress);
    ASSERT_TRUE(responder_);
  }
  static PrinterInfo Seeded(uint32_t modelId) {
    PrinterInfo record = MakePrinterInfo();
    CopyField(record.ipAddress, kAddress);
    CopyField(record.maker, "Hewlett-Packard");
    record.vendorCode = kVendorHp;
    record.modelId = modelId;
    return record;
  }
  std::unique_ptr<SnmprecResponder> responder_;
};

TEST_F(HpLedmPlanTest, ModelsReadingAllDocumentsTakeTheEngineCounter) {
  for (uint32_t modelId : {8600u, 8200u, 476u}) {
    SCOPED_TRACE(modelId);
    PrinterWeb web("ojpro8035e");
    ASSERT_TRUE(web.bound());
    PrinterInfo record = Seeded(modelId);
    std::string lastError;
    ASSERT_TRUE(CollectPrinterInfo(lastError, record));
    EXPECT_EQ(web.Requested(), (std::vector<std::string>{kConfigPath, kStatusPath, kUsagePath}));
    EXPECT_EQ(record.engineCount, 3981);
    EXPECT_EQ(record.totalCount, 3981);
    EXPECT_EQ(record.colorCount, 3114);
    EXPECT_STREQ(record.model, "HP Color LaserJet M452nw");  // the final SNMP step reads the model last
  }
}

TEST_F(HpLedmPlanTest, UsageOnlyModel) {
  PrinterWeb web("ojpro8035e");
  ASSERT_TRUE(web.bound());
  PrinterInfo record = Seeded(8100);
  std::string lastError;
  ASSERT_TRUE(CollectPrinterInfo(lastError, record));
  EXPECT_EQ(web.Requested(), std::vector<std::string>{kUsagePath});
  EXPECT_EQ(record.engineCount, 3981);
}

TEST_F(HpLedmPlanTest, NoWebServerFailsTheLedmModelsOnly) {
  std::string lastError;
  PrinterInfo ledm = Seeded(8600);
  EXPECT_FALSE(CollectPrinterInfo(lastError, ledm));
  EXPECT_STREQ(ledm.model, "");  // the final step is not reached
  PrinterInfo plain = Seeded(1234);
  EXPECT_TRUE(CollectPrinterInfo(lastError, plain));
}

}  // namespace
