#pragma once
// The process-wide filter for failures nothing else handles: handlers for the fatal signals write a
// minidump ("MDMP": system information, the failing thread with its registers and stack, the exception,
// the module list, the memory map and a readable summary with a backtrace) into the executable's folder,
// named after the local time, mode 0600, and end the process with exit code 0.
//
// Everything the handler needs is prepared at installation: the folder, the local-time offset, the
// buffers. The handler itself only makes system calls and writes into static storage.
#include <ctime>
#include <string>

// Installs the handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS and SIGTRAP, and an alternate
// signal stack for the calling thread. Returns false when the executable's path cannot be read (then
// nothing is installed, as a dump could not be named).
bool InstallUnhandledFailureFilter();

// Same, writing into `folder` (a trailing '/' is added when missing) instead of the executable's folder.
bool InstallUnhandledFailureFilterInto(const std::string& folder);

// The executable's folder with its trailing '/', followed by "%d.%02d.%02d.%02d.%02d.%02d.dmp" of the
// given local time (four-digit year, month 1-12).
std::string FormatDumpFileName(const std::string& folder, const std::tm& local);

// The dump name for now; empty when the executable's path cannot be read.
std::string MakeDumpFileName();

// Registers the calling thread's alternate signal stack, so that a stack overflow on it can still be
// written. Worker threads call it once at their start; harmless when called again.
void PrepareCrashThread();
