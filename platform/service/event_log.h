#pragma once
// The event log of this platform: syslog. One error-priority record per call, sent as a datagram in the
// local syslog form ("<11>IDENT[PID]: TEXT") to /dev/log, or to the socket set for tests.
#include <string>

// Writes one record with facility user, priority error. Returns false when the log socket cannot be
// reached (then nothing is recorded, like an event source that cannot be registered).
bool WriteSyslogError(const std::string& ident, const std::string& message);

// Replaces the log socket path ("" restores /dev/log). Not thread-safe against concurrent writers.
void SetSyslogSocketPath(const std::string& path);
