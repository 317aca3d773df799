// CKvUtil's status upload: the document, the unchanged-status skip and the encrypted post.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/printer/printer_info.h"
#include "log/debug_log.h"
#include "platform/clock/tick_clock.h"
#include "platform/text/utf_convert.h"
#include "server/codec/encodings.h"
#include "server/http/http_poster.h"
#include "server/kvutil/kv_util.h"
#include "server/report/status_document.h"

namespace {

// Only this many leading hex digits of the two hashes are compared.
constexpr std::size_t kComparedHashDigits = 16;

}  // namespace

// The pointer goes straight into statusHashTable, so use it before anything is added: push_back
// may move the entries. Null means a null or unknown serial.
StatusHashEntry* CKvUtil::FindPrinterStatusHash(const char* serial) {
  if (!serial) return nullptr;
  for (StatusHashEntry& entry : statusHashTable) {
    if (std::strncmp(entry.serial, serial, sizeof entry.serial) == 0) return &entry;
  }
  return nullptr;
}

// Keeps one entry per serial: a known one gets the new hash and time in place, a new one is
// appended.
void CKvUtil::SetPrinterStatusHash(const StatusHashEntry& entry) {
  if (StatusHashEntry* found = FindPrinterStatusHash(entry.serial)) {
    std::memcpy(found->hash, entry.hash, sizeof found->hash);
    found->sentAt = entry.sentAt;
  } else {
    statusHashTable.push_back(entry);
  }
  DebugLog("SetPrinterStatusHash[%s], Total Array Size:%d\n", entry.hash,
           static_cast<int>(statusHashTable.size()));
}

// Returns -1 when the upload is skipped and 1 once it was posted, whatever the server answers.
int CKvUtil::SendPrintInfo(const PrinterInfo& record, const AgentSettings& settings) {
  // Zero-filled: the text stays terminated and the cipher's padding is zero bytes.
  std::vector<uint8_t> buffer(kStatusDocumentSize, 0);
  uint32_t writerError = 0;
  const uint32_t length = BuildStatusDocument(record, settings, reinterpret_cast<char*>(buffer.data()),
                                              kStatusDocumentSize, &writerError);
  if (writerError != 0) {
    DebugLog("SendPrintInfo: status document of %s incomplete (writer error %u), sent as built\n",
             std::string(FieldText(record.serialNo)).c_str(), writerError);
  }

  StatusHashEntry entry = {};
  const std::string_view serial = FieldText(record.serialNo);
  // Copies at most one byte less than the field holds, so the zeroed entry stays terminated and a
  // longer serial is cut. Lookup and storage both use this cut form.
  std::memcpy(entry.serial, serial.data(), std::min(serial.size(), sizeof entry.serial - 1));
  char hash[33];
  // Must run before the encryption below, which overwrites the text in place. Only the text's own
  // bytes are hashed, not the zero fill.
  Md5Hex(buffer.data(), length, hash);
  std::memcpy(entry.hash, hash, sizeof hash);
  entry.sentAt = GetTickCount32();

  if (const StatusHashEntry* last = FindPrinterStatusHash(entry.serial)) {
    const uint32_t elapsed = TickDelta(entry.sentAt, last->sentAt);
    // Both must hold to skip: the same leading digits and too little time passed. With an interval
    // of 60000, an unchanged status is skipped at 59999 ticks and sent at 60000; a changed one
    // goes at once. A skip does not renew the stored time, so the interval runs from the last
    // attempted upload.
    if (std::strncmp(last->hash, entry.hash, kComparedHashDigits) == 0 && elapsed < settings.resendInterval) {
      DebugLog("Same Hash skip printer info send:%s, Time:%d<%d \n", entry.serial, static_cast<int>(elapsed),
               static_cast<int>(settings.resendInterval));
      return -1;
    }
  }
  // Stored before the post: a failed upload is not repeated within the interval.
  SetPrinterStatusHash(entry);

  // The buffer now holds the enciphered body, so the log lines below take their texts from the
  // record.
  const uint32_t padded = cipher.EncipherBody(buffer.data(), length);
  HttpPoster poster;
  const std::u16string answer = poster.PostText(MakeUrl("/api/pub/device/status3").c_str(), buffer.data(),
                                                static_cast<int>(padded));
  DebugLog("SendPrintInfo: %s(%s)\n", std::string(FieldText(record.model)).c_str(), std::string(serial).c_str());
  DebugLog("Result: %s\n", Utf16ToUtf8(answer.data(), answer.size()).c_str());
  return 1;
}
