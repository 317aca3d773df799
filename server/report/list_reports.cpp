// CKvUtil's list reports: the serial lookup, the search and registered lists and the walk data.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/printer/printer_info.h"
#include "config/printers/registered_printers.h"
#include "log/debug_log.h"
#include "platform/clock/tick_clock.h"
#include "platform/text/utf_convert.h"
#include "server/http/download_client.h"
#include "server/http/http_poster.h"
#include "server/kvutil/kv_util.h"
#include "server/report/form_fields.h"
#include "server/report/status_document.h"

namespace {

// A search list text beyond what the server was built for is still sent whole: every printer found
// reaches the server; the log line tells a technician where to look if the server cuts it.
void NoteLongList(const char* name, const std::string& text) {
  // The limit itself still passes: a text of 5119 characters logs nothing, one of 5120 does.
  if (text.size() > kSearchListTextLimit) {
    DebugLog("Send SearchList: %s text of %zu characters exceeds %zu, sent whole\n", name, text.size(),
             kSearchListTextLimit);
  }
}

}  // namespace

// Returns 1 only when a serial was copied to serialOut. Every other outcome gives 0 and leaves
// serialOut as it was, so a caller can't tell a failed request from an answer without a serial;
// only the log shows which it was.
int CKvUtil::SendFindDeviceSerial(const AgentSettings& settings, char* serialOut, std::size_t serialOutSize) {
  DownloadClient client;
  client.SetEncodingMode(1);
  AddFormText(client, "dev_ip", FieldString(settings.deviceIp));
  AddFormText(client, "mac", FieldString(settings.MAC));
  AddFormText(client, "cp_id", FieldString(settings.CPID));
  AddFormText(client, "cs_id", FieldString(settings.CSID));
  AddFormText(client, "dfwver", FieldString(settings.versionLabel));
  AddFormText(client, "bootver", "PC");
  client.AddIntParam("dumy", TickParam());

  std::string body;
  // One variable carries the request's code and then the body read's. A negative request code
  // skips the read, and a read of 0 counts as failure just like a negative one.
  int result = client.SendRequest(MakeUrl("/api/pub/device/serial/find").c_str(), 1);
  if (result >= 0) result = client.ReadBody(body);
  if (result <= 0) {
    DebugLog("SendFindDeviceSerial END: %d\n", result);
    return 0;
  }
  // Zeroed first, so a field the reader leaves alone counts as code 0 or an empty serial, and the
  // test below then refuses the answer.
  ServerAnswer answer = {};
  ReadServerAnswer(body.c_str(), answer);
  DebugLog("Send Server command data: %s\n", body.c_str());
  result = 0;
  if (answer.code == 1 && answer.devSerial[0] != '\0' && serialOut && serialOutSize > 0) {
    std::snprintf(serialOut, serialOutSize, "%s", FieldString(answer.devSerial).c_str());
    result = 1;
  }
  DebugLog("SendFindDeviceSerial END: %d\n", result);
  return result;
}

// The four lists run in parallel: entry i of each belongs to the same printer, because
// BuildListParam adds an entry even for an empty field. Makers "A" and "" give "A||", still two
// entries. Filtering printers for one list alone would shift its entries against the others.
// Returns 1 when the server answered with at least two bytes, else 0.
int CKvUtil::SendSearchList(const char* deviceSerial, const std::vector<PrinterInfo>& printers) {
  const std::string addresses = BuildListParam(printers, ListField::kAddress);
  const std::string makers = BuildListParam(printers, ListField::kMaker);
  const std::string models = BuildListParam(printers, ListField::kModel);
  const std::string serials = BuildListParam(printers, ListField::kSerial);
  NoteLongList("prtip", addresses);
  NoteLongList("mf", makers);
  NoteLongList("mdl", models);
  NoteLongList("ser", serials);

  DownloadClient client;
  client.SetEncodingMode(1);
  AddFormText(client, "dvs", deviceSerial ? deviceSerial : "");
  AddFormText(client, "prtip", addresses);
  AddFormText(client, "mf", makers);
  AddFormText(client, "mdl", models);
  AddFormText(client, "ser", serials);
  // The number of entries in each of the lists above, so it must come from the same vector.
  client.AddIntParam("count", static_cast<int64_t>(printers.size()));
  client.AddIntParam("dumy", TickParam());

  std::string body;
  int code = client.SendRequest(MakeUrl("/api/pub/device/printer/srchlist").c_str(), 1);
  if (code >= 0) {
    // An empty body is a failure like a one-byte body, whatever the reader's own code for it.
    int read = client.ReadBody(body);
    code = read > 0 ? read : 0;
  }
  int result = 0;
  // Success is judged by length alone, not by what the body says: reads of 0 or 1 give result 0, a
  // read of 2 or more gives 1. A negative request code comes through unchanged and reaches the log
  // as it is.
  if (code >= 2) {
    code = 1;
    result = 1;
  }
  DebugLog("Send SearchList: Count:%d, Code:%d\nResponse:%s\n", static_cast<int>(printers.size()), code,
           body.c_str());
  return result;
}

// The printers come from the settings file on each call, not from the caller. The return value is
// 1 whatever happens, so a failed request or read shows only in the log.
int CKvUtil::SendRegList(const char* deviceSerial) {
  std::vector<PrinterInfo> printers;
  // The same three parts as in RegisteredPrinterFileOf in report.h; keep the two alike, or the
  // report and the other users of that view would read the file differently.
  LoadRegisteredPrinters(RegisteredPrinterFile{SettingsPath(), &modelList, &CKvUtil::FindProtocolId}, printers);
  const std::string addresses = BuildListParam(printers, ListField::kAddress);

  DownloadClient client;
  client.SetEncodingMode(1);
  AddFormText(client, "dvs", deviceSerial ? deviceSerial : "");
  AddFormText(client, "prtip", addresses);
  AddFormText(client, "mdl", BuildListParam(printers, ListField::kModel));
  AddFormText(client, "ser", BuildListParam(printers, ListField::kSerial));

  std::string body;
  int result = client.SendRequest(MakeUrl("/api/pub/device/printer/reglist").c_str(), 1);
  if (result >= 0) result = client.ReadBody(body);
  if (result <= 0) {
    // When the request itself failed the read was skipped, so the body logged here is empty.
    DebugLog("Send SearchList Error:%s : %s\n", body.c_str(), addresses.c_str());
  } else {
    DebugLog("Send RegList:%s : %s\n", body.c_str(), addresses.c_str());
  }
  return 1;
}

// Builds the document as plain text, enciphers it in the same buffer and posts the result. A
// document cut at the buffer's end is still sent, and 1 is returned whatever the server answers.
int CKvUtil::SendWalkData(const PrinterInfo& printer, const std::string& walkText, const char* deviceSerial) {
  std::vector<uint8_t> buffer(kWalkDocumentSize, 0);
  uint32_t writerError = 0;
  const uint32_t length = BuildWalkDocument(printer, walkText, deviceSerial, reinterpret_cast<char*>(buffer.data()),
                                            kWalkDocumentSize, &writerError);
  if (writerError != 0) {
    DebugLog("SendWalkData: walk document incomplete (writer error %u), sent as built\n", writerError);
  }
  // From here on the buffer no longer holds readable text. The post must use the length returned
  // here and not the text length, because padding can make the body longer.
  const uint32_t padded = cipher.EncipherBody(buffer.data(), length);
  HttpPoster poster;
  const std::u16string answer =
      poster.PostText(MakeUrl("/api/pub/device/printer/alldata").c_str(), buffer.data(), static_cast<int>(padded));
  DebugLog("SendWalkData %s:%s\n", FieldString(printer.model).c_str(), Utf16ToUtf8(answer.data(), answer.size()).c_str());
  return 1;
}
