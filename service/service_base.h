#pragma once
// CServiceBase: turns the control dispatcher's callbacks into calls of virtual operations and keeps the
// service status current. Every status is reported to the service manager's notification socket and,
// for tests, to an optional in-process observer.
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

// Service status values and control codes.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kServiceContinuePending = 5;
inline constexpr uint32_t kServicePausePending = 6;
inline constexpr uint32_t kServicePaused = 7;

inline constexpr uint32_t kServiceControlStop = 1;
inline constexpr uint32_t kServiceControlPause = 2;
inline constexpr uint32_t kServiceControlContinue = 3;
inline constexpr uint32_t kServiceControlInterrogate = 4;
inline constexpr uint32_t kServiceControlShutdown = 5;

inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr uint32_t kServiceAcceptStop = 0x1;
inline constexpr uint32_t kServiceAcceptShutdown = 0x4;

// The seven values of one status report.
struct ServiceStatusRecord {
  uint32_t serviceType;
  uint32_t currentState;
  uint32_t controlsAccepted;
  uint32_t win32ExitCode;
  uint32_t serviceSpecificExitCode;
  uint32_t checkPoint;
  uint32_t waitHint;
};

// What a virtual operation throws to report a system error code (it becomes the Win32 exit code of a
// failed start). Any other exception is a failure without a code.
class ServiceSystemError : public std::runtime_error {
 public:
  explicit ServiceSystemError(uint32_t code) : std::runtime_error("service system error"), code_(code) {}
  uint32_t code() const { return code_; }

 private:
  uint32_t code_;
};

class CServiceBase {
 public:
  explicit CServiceBase(const wchar_t* serviceName);
  virtual ~CServiceBase();
  CServiceBase(const CServiceBase&) = delete;
  CServiceBase& operator=(const CServiceBase&) = delete;

  // Makes `service` the single instance and runs the dispatcher until the service has stopped. Returns
  // 0, or the system error code when the dispatcher could not run.
  static int Run(CServiceBase& service);

  // The dispatcher's entry points, reaching the object through the single instance.
  static void ServiceMain(int argc, char** argv);
  static void ServiceCtrlHandler(uint32_t control);

  // The transitions (see the .cpp); public so that tests can drive the state machine directly.
  void Start(int argc, char** argv);
  void Stop();
  void Pause();
  void Continue();
  void Shutdown();

  // Stores state and Win32 exit code and reports them: check point 0 for running and stopped, else the
  // next value of the process-wide counter.
  void SetStatus(uint32_t state, uint32_t win32ExitCode = 0);
  const ServiceStatusRecord& Status() const { return status; }

  // One error record with the service name and the message in the event log.
  void WriteEventLogEntry(const char* message);
  // "%s failed w/err 0x%08lx" into a 260-character text, written with WriteEventLogEntry.
  void WriteErrorLogEntry(const char* function, uint32_t error);

  // Called after every status report, on the reporting thread (tests observe transitions). Empty by
  // default.
  std::function<void(const ServiceStatusRecord&)> statusObserver;

  static CServiceBase* Instance() { return instance; }
  static void SetInstance(CServiceBase* service) { instance = service; }

 protected:
  virtual void OnStart(int argc, char** argv);
  virtual void OnStop();
  virtual void OnPause();
  virtual void OnContinue();
  virtual void OnShutdown();

  const wchar_t* serviceName;
  ServiceStatusRecord status;
  bool statusHandle = false;  // true once the control handler is registered
  // One transition at a time: a stop signal that arrives while the service is still starting is handled
  // once the start has reported its outcome.
  std::recursive_mutex transitionLock;

 private:
  void Report();
  uint32_t NextCheckPoint();

  static CServiceBase* instance;
};

// The service name as narrow text.
std::string ServiceNameText(const wchar_t* name);
