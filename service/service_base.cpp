/*
 * Drives a service through its states: a control arrives from the dispatcher, a static entry point
 * finds the object through `instance`, and a transition calls the matching virtual operation. Each
 * transition holds `transitionLock` and publishes its states through SetStatus, which fills the
 * shared status record and passes it to Report. Exceptions from an operation end in the
 * transition, which logs them and, except for shutdown, reports a fallback state. Run has to set
 * `instance` before the dispatcher starts, since the callbacks carry no object. Reporting the
 * stopped state is also what tells the dispatcher to finish.
 */
#include "service/service_base.h"

#include <atomic>
#include <cstdio>

#include "log/debug_log.h"
#include "platform/service/event_log.h"
#include "platform/service/stop_signal.h"
#include "platform/service/systemd_notify.h"

CServiceBase* CServiceBase::instance = nullptr;

namespace {

// Process-wide; starts at 1, incremented after every use, never reset. Touched by the two dispatcher
// threads one control at a time; atomic so that the rule holds without relying on that.
std::atomic<uint32_t> g_check_point{1};

const char* StateName(uint32_t state) {
  switch (state) {
    case kServiceStopped: return "stopped";
    case kServiceStartPending: return "start-pending";
    case kServiceStopPending: return "stop-pending";
    case kServiceRunning: return "running";
    case kServiceContinuePending: return "continue-pending";
    case kServicePausePending: return "pause-pending";
    case kServicePaused: return "paused";
    default: return "unknown";
  }
}

}  // namespace

// Characters from 0x80 upward become '?', and a null name gives an empty string.
std::string ServiceNameText(const wchar_t* name) {
  std::string out;
  for (const wchar_t* p = name; p != nullptr && *p != L'\0'; ++p) {
    out += *p < 0x80 ? static_cast<char>(*p) : '?';
  }
  return out;
}

// Only the pointer to the name is kept, so the text must outlive the object. The starting state is
// stored here but not reported; the first report comes from a transition.
CServiceBase::CServiceBase(const wchar_t* serviceName) : serviceName(serviceName) {
  status.serviceType = kServiceWin32OwnProcess;
  status.currentState = kServiceStartPending;
  status.controlsAccepted = kServiceAcceptStop | kServiceAcceptShutdown;
  status.win32ExitCode = 0;
  status.serviceSpecificExitCode = 0;
  status.checkPoint = 0;
  status.waitHint = 0;
}

CServiceBase::~CServiceBase() {
  // Another object may have become the instance since, and its registration must survive this
  // destructor.
  if (instance == this) instance = nullptr;
}

int CServiceBase::Run(CServiceBase& service) {
  instance = &service;
  // Services started this way receive argc 0 and a null argv in OnStart.
  return RunServiceDispatcher([] { ServiceMain(0, nullptr); },
                             [](uint32_t control) { ServiceCtrlHandler(control); });
}

void CServiceBase::ServiceMain(int argc, char** argv) {
  CServiceBase* service = instance;
  if (service == nullptr) {
    // Nothing to run; let the dispatcher return rather than wait for a status that never comes.
    ServiceDispatcherStopped();
    return;
  }
  service->statusHandle = true;
  service->Start(argc, argv);
}

void CServiceBase::ServiceCtrlHandler(uint32_t control) {
  DebugLog("CServiceBase::ServiceCtrlHandler:%x", control);
  CServiceBase* service = instance;
  if (service == nullptr) return;
  switch (control) {
    case kServiceControlStop: service->Stop(); break;
    case kServiceControlPause: service->Pause(); break;
    case kServiceControlContinue: service->Continue(); break;
    case kServiceControlShutdown: service->Shutdown(); break;
    default: break;  // interrogate and unknown codes
  }
}

// fetch_add returns the value before the increment, so the first pending state reports 1 and the
// next 2.
uint32_t CServiceBase::NextCheckPoint() { return g_check_point.fetch_add(1); }

void CServiceBase::SetStatus(uint32_t state, uint32_t win32ExitCode) {
  status.currentState = state;
  status.win32ExitCode = win32ExitCode;
  status.waitHint = 0;
  // A normal start takes 1 for start-pending and reports 0 for running; the stop-pending that
  // follows takes 2.
  status.checkPoint = (state == kServiceRunning || state == kServiceStopped) ? 0 : NextCheckPoint();
  Report();
}

void CServiceBase::Report() {
  char text[160];
  const char* head = "";
  if (status.currentState == kServiceRunning) head = "READY=1\n";
  if (status.currentState == kServiceStopPending) head = "STOPPING=1\n";
  // Only a stop with a nonzero exit code sends ERRNO; a stop with code 0 takes the plain form
  // below.
  if (status.currentState == kServiceStopped && status.win32ExitCode != 0) {
    std::snprintf(text, sizeof text, "STATUS=%s check point %u\nERRNO=%u", StateName(status.currentState),
                  status.checkPoint, status.win32ExitCode);
  } else {
    std::snprintf(text, sizeof text, "%sSTATUS=%s check point %u", head, StateName(status.currentState),
                  status.checkPoint);
  }
  ServiceNotify(text);
  // The observer runs before the dispatcher is told to finish, so it sees the stopped record too.
  if (statusObserver) statusObserver(status);
  if (status.currentState == kServiceStopped) ServiceDispatcherStopped();
}

// A failed start ends in the stopped state, which also releases the dispatcher.
void CServiceBase::Start(int argc, char** argv) {
  std::lock_guard<std::recursive_mutex> transition(transitionLock);
  try {
    SetStatus(kServiceStartPending);
    OnStart(argc, argv);
    SetStatus(kServiceRunning);
  } catch (const ServiceSystemError& error) {
    WriteErrorLogEntry("Service Start", error.code());
    SetStatus(kServiceStopped, error.code());
  } catch (...) {
    WriteEventLogEntry("Service failed to start.");
    SetStatus(kServiceStopped);
  }
}

void CServiceBase::Stop() {
  std::lock_guard<std::recursive_mutex> transition(transitionLock);
  // Read under the lock and before stop-pending overwrites it. If OnStop throws while running, the
  // state goes from 4 to 3 and back to 4.
  uint32_t original = status.currentState;
  try {
    SetStatus(kServiceStopPending);
    OnStop();
    SetStatus(kServiceStopped);
  } catch (const ServiceSystemError& error) {
    WriteErrorLogEntry("Service Stop", error.code());
    DebugLog("Service Stop:%x\n", error.code());
    SetStatus(original);
  } catch (...) {
    WriteEventLogEntry("Service failed to stop.");
    SetStatus(original);
  }
}

// Paused takes a check point from the counter like every state but running and stopped.
void CServiceBase::Pause() {
  std::lock_guard<std::recursive_mutex> transition(transitionLock);
  try {
    SetStatus(kServicePausePending);
    OnPause();
    SetStatus(kServicePaused);
  } catch (const ServiceSystemError& error) {
    WriteErrorLogEntry("Service Pause", error.code());
    // A failed pause goes to running whatever the state was before, unlike Stop, which restores
    // the saved one.
    SetStatus(kServiceRunning);
  } catch (...) {
    WriteEventLogEntry("Service failed to pause.");
    SetStatus(kServiceRunning);
  }
}

void CServiceBase::Continue() {
  std::lock_guard<std::recursive_mutex> transition(transitionLock);
  try {
    SetStatus(kServiceContinuePending);
    OnContinue();
    SetStatus(kServiceRunning);
  } catch (const ServiceSystemError& error) {
    WriteErrorLogEntry("Service Continue", error.code());
    // Mirrors Pause: a service that could not resume is reported as paused.
    SetStatus(kServicePaused);
  } catch (...) {
    WriteEventLogEntry("Service failed to resume.");
    SetStatus(kServicePaused);
  }
}

// No pending state is reported and OnStop is not called, so work needed at shutdown belongs in
// OnShutdown. After an exception the status stays as it was.
void CServiceBase::Shutdown() {
  std::lock_guard<std::recursive_mutex> transition(transitionLock);
  try {
    OnShutdown();
    SetStatus(kServiceStopped);
  } catch (const ServiceSystemError& error) {
    WriteErrorLogEntry("Service Shutdown", error.code());
  } catch (...) {
    WriteEventLogEntry("Service failed to shut down.");
  }
}

void CServiceBase::WriteEventLogEntry(const char* message) {
  WriteSyslogError(ServiceNameText(serviceName), message != nullptr ? message : "");
}

void CServiceBase::WriteErrorLogEntry(const char* function, uint32_t error) {
  char message[260];
  // Code 5 from Start gives "Service Start failed w/err 0x00000005". Longer text is cut to fit the
  // buffer.
  std::snprintf(message, sizeof message, "%s failed w/err 0x%08lx", function != nullptr ? function : "",
                static_cast<unsigned long>(error));
  WriteEventLogEntry(message);
}

// An operation left empty counts as success, so its transition still runs through to the final
// state.
void CServiceBase::OnStart(int, char**) {}
void CServiceBase::OnStop() {}
void CServiceBase::OnPause() {}
void CServiceBase::OnContinue() {}
void CServiceBase::OnShutdown() {}
