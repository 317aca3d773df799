#pragma once
// The pieces of server command processing that need no network: the job and calibration documents
// posted to a printer's web interface, and the registration record of commands 100 to 104. The
// exchanges themselves are operations of CKvUtil (server/kvutil/kv_util.h, the server/report block).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct PrinterInfo;

// Command codes.
inline constexpr int kCmdCalibration = 1;
inline constexpr int kCmdCleaningPage = 2;
inline constexpr int kCmdLineFeedCalibration = 3;
inline constexpr int kCmdPqDiagnostics = 4;
inline constexpr int kCmdNothing = 6;
inline constexpr int kCmdRegistrationFirst = 100;
inline constexpr int kCmdRegistrationLast = 104;
inline constexpr int kCmdSendRegList = 105;
inline constexpr int kCmdSnmpWalk = 901;

// Protocol ids (modelId) whose printers take LEDM jobs.
inline constexpr uint32_t kModel476 = 476;
inline constexpr uint32_t kModel8200 = 8200;
inline constexpr uint32_t kModel8600 = 8600;

inline constexpr std::size_t kPrinterJobBodySize = 1024;
inline constexpr std::size_t kPrinterJobPathSize = 512;

inline constexpr char kInternalPrintPath[] = "/DevMgmt/InternalPrintDyn.xml";
inline constexpr char kCalibrationPath[] = "/Calibration/Session";

// 1 when the printer's model takes `cmd`, with the XML request in `body` and its path in `path`;
// else 0 and both are left empty.
int BuildPrinterJob(const PrinterInfo& printer, int cmd, char (&body)[kPrinterJobBodySize],
                    char (&path)[kPrinterJobPathSize]);

// Smallest buffer the registration record is decoded into.
inline constexpr std::size_t kRegistrationRecordMin = 530;

// A decoded registration record: the zero-filled buffer and how many of its bytes came from the
// Base64 text. Bytes at and beyond `decoded` are absent from the record.
struct RegistrationRecord {
  std::vector<uint8_t> bytes;
  std::size_t decoded = 0;
};

// Decodes the command's data into a zero-filled buffer of max(530, characters of data) bytes.
RegistrationRecord DecodeRegistrationRecord(const char* data);

// What a record asks for, read with every bound checked.
struct RegistrationAction {
  char action = 0;        // '3' register, '4' remove, '5' change
  std::string address;    // '3': "%d.%d.%d.%d" of bytes 12..15
  std::string serial;     // '3': before "@*@"; '4', '5': the text
  std::string model;      // '3': after "@*@"
  uint8_t ciss = 0;       // '3': byte 18; '5': byte 12
  uint8_t reserved = 0;   // '5': byte 13
  uint8_t dpnat = 0;      // '3': byte 20; '5': byte 14
};

// Reads the action of a record. False, with a log line, for an unknown action, a record too short
// for its action, a text without terminator inside the buffer, or a register text that is not
// exactly serial "@*@" model.
bool ParseRegistrationRecord(const RegistrationRecord& record, RegistrationAction& out);
