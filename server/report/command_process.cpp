// CKvUtil's server commands: the poll, the execution of one command and its result report.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/network_printer/network_printer_info.h"
#include "common/network_printer/snmp_retrieval.h"
#include "common/printer/printer_info.h"
#include "config/printers/registered_printers.h"
#include "log/debug_log.h"
#include "platform/clock/tick_clock.h"
#include "server/codec/encodings.h"
#include "server/http/download_client.h"
#include "server/http/http_poster.h"
#include "server/kvutil/kv_util.h"
#include "server/report/form_fields.h"
#include "server/report/server_commands.h"

namespace {

// Folds ASCII letters only. The length test comes first, which keeps b[i] within bounds in the
// loop.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// When the exchange fails, 0 is returned and answer is left as the caller passed it. When the
// server replied with a code other than 1, the result is also 0 but answer has been through
// ReadServerAnswer.
int CKvUtil::SendServerCommand(const AgentSettings& settings, ServerAnswer& answer) {
  DownloadClient client;
  client.SetEncodingMode(1);
  AddFormText(client, "dev_serial", FieldString(settings.DeviceSN));
  AddFormText(client, "dev_ip", FieldString(settings.deviceIp));
  AddFormText(client, "dfwver", FieldString(settings.versionLabel));
  AddFormText(client, "mps_ver", FieldString(settings.mps_ver));
  AddFormText(client, "upt_ver", FieldString(settings.upt_ver));
  AddFormText(client, "agent_ver", FieldString(settings.agent_ver));
  AddFormText(client, "bootver", "PC");
  client.AddIntParam("dumy", TickParam());

  std::string body;
  int result = client.SendRequest(MakeUrl("/api/pub/device/cmd/get").c_str(), 1);
  if (result >= 0) result = client.ReadBody(body);
  // Only negative codes fail here, whereas Login also refuses 0.
  if (result < 0) {
    DebugLog("\nSend Server command END: %d\n", result);
    return 0;
  }
  ReadServerAnswer(body.c_str(), answer);
  DebugLog("Send Server command data: %s\n", body.c_str());
  result = answer.code == 1 ? 1 : 0;
  DebugLog("\nSend Server command END: %d\n", result);
  return result;
}

int CKvUtil::SendCommandResult(const char* deviceSerial, const char* printerSerial, int cmdId, int result) {
  // The serials are percent-encoded like form values, so a serial holding "&" or "#" cannot change
  // the query. Ordinary serials (letters, digits, "-", "_") are sent unchanged.
  const std::string device = UrlEncode(deviceSerial ? std::string_view(deviceSerial) : std::string_view());
  const std::string printer = UrlEncode(printerSerial ? std::string_view(printerSerial) : std::string_view());
  // Encoding turns a byte into at most three characters, so two serials of 44 characters take up
  // to 264 and leave room for the names and numbers. Longer text would be cut at 511 characters,
  // losing the last parameters first.
  char query[512];
  // status is sent as 3 for success and failure alike; the outcome travels in result.
  std::snprintf(query, sizeof query, "?dev_serial=%s&prt_serial=%s&cmd_id=%d&result=%d&status=%d&dummy=%d",
                device.c_str(), printer.c_str(), cmdId, result, 3, TickParam());
  const std::string url = MakeUrl("/api/pub/device/cmd/result") + query;
  std::string body;
  return DownloadClient::Get(url.c_str(), body) > 0 ? 1 : 0;
}

// Parses the record into an action character and its values, then changes the registered-printer
// file accordingly: '3' adds, '4' deletes, '5' changes. A record that does not parse, or another
// action, gives 0.
int CKvUtil::ApplyRegistration(const uint8_t* record, std::size_t size, std::size_t decoded) {
  if (!record) return 0;
  RegistrationRecord copy;
  copy.bytes.assign(record, record + size);
  // Keeps decoded within the record: with a size of 100, a decoded of 120 becomes 100.
  copy.decoded = decoded < size ? decoded : size;
  RegistrationAction action;
  if (!ParseRegistrationRecord(copy, action)) return 0;

  // Holds a pointer to this object's modelList, so it must not outlive the object.
  const RegisteredPrinterFile file{SettingsPath(), &modelList, &CKvUtil::FindProtocolId};
  switch (action.action) {
    case '4':
      return DeleteRegisteredPrinter(file, action.serial.c_str());
    case '5': {
      PrinterInfo printer;
      // The stored entry is loaded first, so the update replaces only the three values below and
      // writes the others back as they were.
      if (!FindRegisteredPrinter(file, action.serial.c_str(), printer)) {
        DebugLog("ApplyRegistration: printer to change not registered:%s\n", action.serial.c_str());
        return 0;
      }
      printer.ciss = action.ciss;
      printer.reserved = action.reserved;
      printer.dpnat = action.dpnat;
      return UpdateRegisteredPrinter(file, printer);
    }
    case '3': {
      PrinterInfo printer = MakePrinterInfo();
      std::string lastError;
      int found = 0;
      try {
        // Queries the device at the given address. The return value is only logged; the serial
        // comparison below decides.
        found = FindPrinter(printer, lastError, action.address, kCommandTimeout);
      } catch (...) {
        // The SNMP layer throws for addresses it cannot use; that is a failed registration.
        DebugLog("ApplyRegistration: SNMP failure at %s\n", action.address.c_str());
        return 0;
      }
      // Guards against registering a different device that now answers at this address. Letter
      // case is ignored.
      if (!EqualNoCase(FieldText(printer.serialNo), action.serial)) {
        DebugLog("ApplyRegistration: serial at %s is [%s], not [%s] (%d %s)\n", action.address.c_str(),
                 FieldString(printer.serialNo).c_str(), action.serial.c_str(), found, lastError.c_str());
        return 0;
      }
      // Set after FindPrinter, which receives the same record to fill and could overwrite them.
      printer.dpnat = action.dpnat;
      printer.ciss = action.ciss;
      return AddRegisteredPrinter(file, printer);
    }
    default:
      return 0;
  }
}

// The return value and the reported result are separate: a print job the printer refuses is
// reported as 0 but still returns 1. Zero is returned for an unregistered printer, a job that
// cannot be built and an SNMP walk without data.
int CKvUtil::CommandProcess(const ServerAnswer& answer, const char* deviceSerial) {
  const std::string printerSerial = FieldString(answer.prtSerial);
  const int cmd = answer.cmd;
  DebugLog("CommandProcess Start:%d,serial=%s\n", cmd, printerSerial.c_str());
  int returnValue = 1;
  // Captures by reference, so it may be used only during this call.
  auto report = [&](int result) { SendCommandResult(deviceSerial, printerSerial.c_str(), answer.cmdId, result); };

  const bool registration = cmd >= kCmdRegistrationFirst && cmd <= kCmdRegistrationLast;
  const RegisteredPrinterFile file{SettingsPath(), &modelList, &CKvUtil::FindProtocolId};
  PrinterInfo printer = MakePrinterInfo();
  // Registration commands skip the lookup, because a printer about to be added is not in the file
  // yet. All other commands need a registered printer, even kCmdNothing.
  if (!registration && !FindRegisteredPrinter(file, printerSerial.c_str(), printer)) {
    DebugLog("CommandProcess: Printer not found:%s\n", printerSerial.c_str());
    report(0);
    return 0;
  }

  // Takes the whole range between the two constants, so a new command numbered inside it would be
  // handled as a printer job.
  if (cmd >= kCmdCalibration && cmd <= kCmdPqDiagnostics) {
    char body[kPrinterJobBodySize];
    char path[kPrinterJobPathSize];
    if (!BuildPrinterJob(printer, cmd, body, path)) {
      report(0);
      return 0;
    }
    char url[1200];
    // This request goes directly to the printer's own port 80, not to the management server.
    std::snprintf(url, sizeof url, "http://%s:%d%s", FieldString(printer.ipAddress).c_str(), 80, path);
    HttpPoster poster;
    poster.PostXml(url, body, -1);
    const int status = poster.QueryStatusCode();
    // Starts as the raw status, so codes outside both ranges are reported unchanged: 204 becomes
    // 1, 404 becomes 0, and 302 stays 302.
    int result = status;
    if (status >= 200 && status <= 299) {
      DebugLog("printCMD %d SUCCESS: return code[%d]****\n", cmd, status);
      result = 1;
    } else if (status >= 400 && status <= 599) {
      DebugLog("printCMD %d http ERROR: %dn", cmd, status);
      result = 0;
    }
    report(result);
  } else if (cmd == kCmdNothing) {
    report(1);
  } else if (registration) {
    const RegistrationRecord record = DecodeRegistrationRecord(FieldString(answer.data).c_str());
    report(ApplyRegistration(record.bytes.data(), record.bytes.size(), record.decoded));
    // Sent after ApplyRegistration, whatever its outcome, so any change to the file has already
    // been made.
    SendRegList(deviceSerial);
  } else if (cmd == kCmdSendRegList) {
    SendRegList(deviceSerial);
  } else if (cmd == kCmdSnmpWalk) {
    std::string walk;
    std::size_t length = 0;
    // An exception leaving this method would skip the report, and the server would get no result
    // for the command.
    try {
      length = DumpSnmpWalk(FieldString(printer.ipAddress), walk);
    } catch (...) {
      DebugLog("CommandProcess: SNMP walk of %s failed\n", printer.ipAddress);
      length = 0;
    }
    int result = 0;
    if (length > 0) {
      SendWalkData(printer, walk, deviceSerial);
      // Says that the walk produced text; the outcome of the upload is not part of it.
      result = 1;
    } else {
      returnValue = 0;
    }
    report(result);
  }
  return returnValue;
}
