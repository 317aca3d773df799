// Per-printer work of the status upload before the post (document, MD5, encryption), and the
// registered printer section: a load of N entries and one address update among them.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/printer/printer_info.h"
#include "config/printers/registered_printers.h"
#include "config/settings/agent_settings.h"
#include "server/codec/encodings.h"
#include "server/codec/payload_cipher.h"
#include "server/codec/payload_key.h"
#include "server/report/status_document.h"

namespace {

// Four supplies and twenty counters are filled, and every field not set here keeps what
// MakePrinterInfo gave it. The record is built once, outside the timed loop.
PrinterInfo TypicalRecord() {
  PrinterInfo p = MakePrinterInfo();
  CopyField(p.maker, "Hewlett-Packard");
  CopyField(p.model, "HP Color LaserJet Flow MFP M880");
  CopyField(p.serialNo, "CNB1234567");
  CopyField(p.ipAddress, "192.168.1.50");
  CopyField(p.firmwareVersion, "2409048_052604");
  // The two parts add up to the total: 60000 + 63456 = 123456. Keep that when changing one of
  // them.
  p.totalCount = 123456;
  p.colorCount = 60000;
  p.monoCount = 63456;
  p.deviceStatus = 2;
  p.printerStatus = 3;
  p.errorState = 0;
  const char* colors[] = {"black", "cyan", "magenta", "yellow"};
  for (int i = 0; i < 4; ++i) {
    CopyField(p.supplies[i].color, colors[i]);
    CopyField(p.supplies[i].description, std::string(colors[i]) + " Cartridge HP 827A");
    p.supplies[i].maxCapacity = 100;
    p.supplies[i].level = 30 + i;
    p.supplies[i].type = 3;
  }
  for (int i = 0; i < 20; ++i) {
    CopyField(p.counters[i].oid, std::to_string(i + 1));
    p.counters[i].value = 1000 * i;
    p.counters[i].kind = 1;
  }
  CopyField(p.alerts[0], "Cyan cartridge low");
  return p;
}

AgentSettings Settings() {
  AgentSettings s;
  // A plain local struct starts with indeterminate bytes, so it is cleared first and the fields
  // not set below read as zero or empty text.
  std::memset(&s, 0, sizeof s);
  CopyField(s.DeviceSN, "KV0001");
  CopyField(s.deviceIp, "192.168.1.10");
  CopyField(s.versionLabel, "P2.0.17");
  CopyField(s.MAC, "00:11:22:33:44:55");
  return s;
}

// Runs the steps in upload order on one buffer: the hash is taken over the plain document, before
// EncipherBody gets the same bytes.
void BM_StatusDocumentHashEncrypt(benchmark::State& state) {
  const PrinterInfo record = TypicalRecord();
  const AgentSettings settings = Settings();
  const PayloadCipher cipher(kTestPayloadKey);
  std::vector<uint8_t> buffer(kStatusDocumentSize);
  uint32_t length = 0;
  for (auto _ : state) {
    // Clears the whole kStatusDocumentSize bytes, not just the last document's length, and this is
    // part of the measured time.
    std::fill(buffer.begin(), buffer.end(), 0);
    length = BuildStatusDocument(record, settings, reinterpret_cast<char*>(buffer.data()), kStatusDocumentSize);
    // MD5 gives 16 bytes, so 32 hex digits and the terminating zero.
    char hash[33];
    Md5Hex(buffer.data(), length, hash);
    benchmark::DoNotOptimize(cipher.EncipherBody(buffer.data(), length));
  }
  state.counters["document_bytes"] = length;
}
BENCHMARK(BM_StatusDocumentHashEncrypt);

// Returns the path of an ini file in a new temporary directory, or an empty string if the
// directory cannot be made. The caller removes the directory, which it finds as the path's parent.
std::string WriteSection(int count) {
  char pattern[] = "/tmp/kv_report_bench_XXXXXX";
  if (!mkdtemp(pattern)) return std::string();
  const std::string path = std::string(pattern) + "/kv_agent.ini";
  std::ofstream out(path);
  out << "[AGENT]\nDeviceSN=KV0001\n[PRINTERS]\n";
  for (int i = 0; i < count; ++i) {
    out << "SERIAL-" << i << "=Hewlett-Packard|HP Color LaserJet Flow MFP M880|SERIAL-" << i << "|10.0." << i / 250
        << "." << i % 250 + 1 << "|0|0|0|\n";
  }
  return path;
}

// The file is written once before timing. Each iteration loads into a new vector, so growing and
// freeing the list is measured too.
void BM_LoadRegisteredPrinters(benchmark::State& state) {
  RegisteredPrinterFile file;
  file.path = WriteSection(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<PrinterInfo> list;
    LoadRegisteredPrinters(file, list);
    benchmark::DoNotOptimize(list.data());
  }
  std::filesystem::remove_all(std::filesystem::path(file.path).parent_path());
}
BENCHMARK(BM_LoadRegisteredPrinters)->Arg(10)->Arg(300)->Unit(benchmark::kMicrosecond);

// One moved printer among N: find it, rewrite its entry (an atomic file replacement with fsync).
void BM_RefreshOneAddress(benchmark::State& state) {
  RegisteredPrinterFile file;
  const int count = static_cast<int>(state.range(0));
  file.path = WriteSection(count);
  std::vector<PrinterInfo> found(1, MakePrinterInfo());
  // Picks the entry in the middle of the section: with 300 entries it is SERIAL-150.
  CopyField(found[0].serialNo, "SERIAL-" + std::to_string(count / 2));
  int round = 0;
  for (auto _ : state) {
    CopyField(found[0].ipAddress, "172.16.0." + std::to_string(++round % 200 + 1));
    RefreshRegisteredAddresses(file, found);
  }
  std::filesystem::remove_all(std::filesystem::path(file.path).parent_path());
}
BENCHMARK(BM_RefreshOneAddress)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
