#pragma once
// Status reports to the service manager: one datagram to the socket named by $NOTIFY_SOCKET (a path, or
// an abstract name written with a leading '@'), in the sd_notify text form ("READY=1\nSTATUS=...").
#include <string>

// Sends `state` as one datagram. Returns false when $NOTIFY_SOCKET is unset or the send fails; running
// without a service manager is normal, so nothing is logged.
bool ServiceNotify(const std::string& state);
