#pragma once
// Where the engine reports what it drops (malformed datagrams, replies from the wrong peer, ...).
// The engine depends on nothing of ours; the class library points this at the debug log.

#include <cstddef>
#include <cstdint>

using SnmpDiagnosticSink = void (*)(const char* text);

// Null switches the reports off (the default).
void SnmpSetDiagnosticSink(SnmpDiagnosticSink sink);
void SnmpReportDiagnostic(const char* format, ...) __attribute__((format(printf, 1, 2)));

// When on, every datagram a session sends or receives is reported to the sink: peer, size, a hex
// dump of its first 512 bytes and what it decoded to. Off by default; meant for a technician's console.
void SnmpSetPacketTrace(bool on);
bool SnmpPacketTraceEnabled();
// Reports one datagram as described above (used by the engine; exposed for the responder's tooling).
void SnmpTracePacket(const char* direction, const char* peer, const uint8_t* data, size_t size);
