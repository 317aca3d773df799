// The HP plan's LEDM steps: SNMP from a recording on 127.0.0.2:161 and the printer's web server on
// 127.0.0.2:80, in the test's own network namespace.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/include/snmp/SNMPManager.h"
#include "common/network_printer/network_printer_info.h"
#include "common/network_printer/tests/test_support.h"
#include "tests/support/fake_printer_web.h"
#include "tests/support/test_support.h"

namespace {

constexpr char kAddress[] = "127.0.0.2";

class HpLedmPlanTest : public ::testing::Test {
 protected:
  // The responder is held in a member because the recording is served only while that object
  // lives. ServeFile returns null when the file cannot be loaded or port 161 cannot be opened, and
  // the assertion then ends the test before its body runs.
  void SetUp() override {
    SNMPManager::Instance().Startup();
    responder_ = ServeFile("hp-color-laserjet-m452nw", kAddress);
    ASSERT_TRUE(responder_);
  }
  // Starts from a reset record, so the model is empty and engineCount is 0 until collection fills
  // them. The tests vary only modelId.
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
    // Created inside the loop so that each model id gets its own request list, and the previous
    // server is destroyed before the next one binds port 80.
    FakePrinterWeb web(LedmDocuments("ojpro8035e"), kAddress, 80);
    ASSERT_TRUE(web.bound());
    PrinterInfo record = Seeded(modelId);
    std::string lastError;
    ASSERT_TRUE(CollectPrinterInfo(lastError, record));
    EXPECT_EQ(web.Requested(), (std::vector<std::string>{kLedmConfigPath, kLedmStatusPath, kLedmUsagePath}));
    // A collection of the same recording without a model id expects total and color counts of 0,
    // so these counts come from the web documents.
    EXPECT_EQ(record.engineCount, 3981);
    EXPECT_EQ(record.totalCount, 3981);
    EXPECT_EQ(record.colorCount, 3114);
    EXPECT_STREQ(record.model, "HP Color LaserJet M452nw");  // the final SNMP step reads the model last
  }
}

TEST_F(HpLedmPlanTest, UsageOnlyModel) {
  FakePrinterWeb web(LedmDocuments("ojpro8035e"), kAddress, 80);
  ASSERT_TRUE(web.bound());
  PrinterInfo record = Seeded(8100);
  std::string lastError;
  ASSERT_TRUE(CollectPrinterInfo(lastError, record));
  // Comparing the whole list also rejects an extra request for the config or status document.
  EXPECT_EQ(web.Requested(), std::vector<std::string>{kLedmUsagePath});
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
