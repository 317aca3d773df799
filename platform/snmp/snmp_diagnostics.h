#pragma once
// Where the engine reports what it drops (malformed datagrams, replies from the wrong peer, ...).
// The engine depends on nothing of ours; the class library points this at the debug log.

using SnmpDiagnosticSink = void (*)(const char* text);

// Null switches the reports off (the default).
void SnmpSetDiagnosticSink(SnmpDiagnosticSink sink);
void SnmpReportDiagnostic(const char* format, ...) __attribute__((format(printf, 1, 2)));
