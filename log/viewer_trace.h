#pragma once
// The log-viewer trace: a record with a severity level and a source location, sent to a log-viewer if
// one listens. Here the viewer window is a Unix datagram socket in the abstract namespace named after
// the window's class and title; with no listener the trace is dropped and 0 returned.
#include <cstddef>
#include <cstdint>
#include <string>

struct TraceSite {
  int32_t level = 2;
  int32_t line = 0;
  const char* sourceFile = "";
  const char16_t* extra = nullptr;  // no caller in this program sets it
};

// The site of the calling line, as callers write it: ViewerTrace(KV_TRACE_SITE(2), "...", ...).
#define KV_TRACE_SITE(level) (TraceSite{(level), __LINE__, __FILE__, nullptr})

inline constexpr std::size_t kViewerRecordSize = 12292;
inline constexpr std::size_t kViewerAppNameOffset = 4;
inline constexpr std::size_t kViewerLocationOffset = 2052;
inline constexpr std::size_t kViewerMessageOffset = 4100;
inline constexpr std::size_t kViewerExtraOffset = 8196;
// The formatter's own output limit, as the platform's wide sprintf has one.
inline constexpr std::size_t kViewerFormatLimit = 1024;

inline constexpr char kViewerWindowClass[] = "OPRAL Frameworks LogWnd2";
inline constexpr char kViewerWindowTitle[] = "\xEB\xA1\x9C\xEA\xB7\xB8 2.0";  // "로그 2.0"

// The format is UTF-8 printf text; it is converted to UTF-16 for the record. Returns 1 when the record
// reached a viewer, 0 when none listens. Not governed by the debug-log switch.
int ViewerTrace(const TraceSite& site, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Builds the 12292-byte record (exposed for tests and for the viewer side of tools).
void BuildViewerRecord(const TraceSite& site, const std::u16string& app_name, const std::u16string& message,
                       unsigned char (&record)[kViewerRecordSize]);

// The application name the record carries (the executable's base name); empty until set.
void SetViewerApplicationName(const char* name);

// The abstract socket name that stands for the viewer window ("<class>/<title>" by default). Tests give
// each process a name of its own.
void SetViewerSocketName(const std::string& name);
std::string GetViewerSocketName();
