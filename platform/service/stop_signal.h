#pragma once
// The control dispatcher of this platform. SIGTERM and SIGINT are the stop control; they are blocked in
// the calling thread (and so in every thread it starts afterwards) and read from a signalfd, so the
// control handler runs on the dispatcher's thread and never inside a signal handler.
#include <cstdint>
#include <functional>

inline constexpr uint32_t kControlStop = 1;

// Runs `serviceMain` on a thread of its own and delivers controls to `controlHandler` on the calling
// thread until ServiceDispatcherStopped() is called (the service reported stopped), then joins the
// service main thread and returns 0. Returns an errno value when the dispatcher cannot be set up; then
// neither function is called. One dispatcher per process at a time.
int RunServiceDispatcher(const std::function<void()>& serviceMain,
                         const std::function<void(uint32_t)>& controlHandler);

// Blocks SIGTERM and SIGINT in the calling thread. The entry calls it first, before any library starts
// a thread of its own: a thread that does not block them would take the signal's default action.
void BlockStopSignals();

// Tells the running dispatcher that the service has stopped; does nothing when none runs.
void ServiceDispatcherStopped();
