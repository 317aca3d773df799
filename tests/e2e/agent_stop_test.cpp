// The real KvMpsSrv stopped by SIGTERM in the middle of its first working pass: it ends after the
// printer it is collecting, reports stop-pending and stopped to the service manager, logs its stop,
// exits with status 0, and leaves every registered printer in its settings file. The first working
// pass comes 120 s after the start by design, so this test takes a little over two minutes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/office_fixture.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The agent's standard error (its debug log), read by a thread of its own so the agent never blocks on
// a full pipe; the text ends when every writer has closed it.
class AgentLog {
 public:
  explicit AgentLog(int fd) : fd_(fd), reader_([this] { Read(); }) {}
  ~AgentLog() {
    reader_.join();
    close(fd_);
  }
  // Waits until `needle` appears after offset `from`; its offset, or npos when the log ended or the
  // time ran out first.
  std::size_t WaitFor(const std::string& needle, Clock::time_point deadline, std::size_t from = 0) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_until(hold, deadline, [&] { return ended_ || text_.find(needle, from) != std::string::npos; });
    return text_.find(needle, from);
  }
  bool WaitForEnd(Clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_until(hold, deadline, [&] { return ended_; });
  }
  std::string Text() const {
    std::lock_guard<std::mutex> hold(lock_);
    return text_;
  }

 private:
  void Read() {
    char chunk[65536];
    for (;;) {
      const ssize_t got = read(fd_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> hold(lock_);
      if (got <= 0) {
        ended_ = true;
        changed_.notify_all();
        return;
      }
      text_.append(chunk, static_cast<std::size_t>(got));
      changed_.notify_all();
    }
  }

  int fd_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::string text_;
  bool ended_ = false;
  std::thread reader_;
};

// A datagram socket standing for the service manager's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool Bound() const { return bound_; }
  // Every datagram that has arrived, in order.
  std::vector<std::string> Drain() {
    std::vector<std::string> messages;
    char buffer[512];
    for (;;) {
      const ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got < 0) return messages;
      messages.emplace_back(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

std::size_t CountFrom(const std::string& text, const std::string& needle, std::size_t from) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle, from); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

TEST(AgentStopTest, SigtermInTheMiddleOfAWorkingPassEndsAfterTheCurrentPrinterAndKeepsTheSettings) {
  // The agent sweeps its host's networks; even when this binary is run by hand, outside the
  // namespace that ctest gives it, that happens in a namespace of its own with only loopback.
  std::string error;
  ASSERT_TRUE(EnterPrivateNetwork(error)) << error;
  Office office;
  ASSERT_EQ(office.OpenRegistered(kTenVendors, error), 10) << error;
  const std::string registeredBefore = office.PrintersSection();
  // The first printer answers at once; the nine after it answer every request late, so the stop
  // finds the pass busy with the second printer and eight more to go.
  for (std::size_t i = 1; i < office.printers.size(); ++i) {
    office.printers[i].responder->SetFault(ResponderFault::kDelay, 40);
  }

  // The agent runs from the office's folder, beside its settings file.
  const std::string agent = office.folder + "/KvMpsSrv";
  std::filesystem::copy_file(KV_AGENT_BINARY, agent, std::filesystem::copy_options::overwrite_existing);
  NotifySocket notify(office.folder + "/notify");
  ASSERT_TRUE(notify.Bound()) << std::strerror(errno);
  std::vector<std::string> environment = {"NOTIFY_SOCKET=" + office.folder + "/notify"};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) environment.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  char* argv[] = {const_cast<char*>(agent.c_str()), nullptr};
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The agent dies with the test even if the test is killed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    const int devNull = open("/dev/null", O_WRONLY);
    if (devNull < 0 || dup2(devNull, STDOUT_FILENO) < 0 || dup2(err[1], STDERR_FILENO) < 0) _exit(127);
    execve(agent.c_str(), argv, envp.data());
    _exit(127);
  }
  close(err[1]);
  ASSERT_GT(pid, 0) << std::strerror(errno);
  AgentLog log(err[0]);
  // Whatever goes wrong below, the agent does not outlive the test.
  struct Reaper {
    pid_t pid;
    int status = 0;
    bool reaped = false;
    ~Reaper() {
      if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
    }
  } reaper{pid};

  // Bounds against a hang only: the pass is due 120 s after the start.
  const std::size_t passStart = log.WaitFor("StartMpsService Start:", Clock::now() + std::chrono::seconds(240));
  ASSERT_NE(passStart, std::string::npos) << log.Text();
  const auto uploadDeadline = Clock::now() + std::chrono::seconds(60);
  while (office.UploadsOf(office.printers[0].serial) == 0 && Clock::now() < uploadDeadline) {
    office.server.WaitForRequests(office.server.RequestCount() + 1, std::chrono::milliseconds(500));
  }
  ASSERT_EQ(office.UploadsOf(office.printers[0].serial), 1u) << log.Text();
  // The stop comes once the pass has begun asking the second printer.
  const uint64_t asked = office.printers[1].responder->Received();
  ASSERT_TRUE(office.printers[1].responder->WaitForReceived(asked + 1, std::chrono::seconds(30))) << log.Text();
  std::vector<uint64_t> receivedAtStop;
  for (const OfficePrinter& printer : office.printers) receivedAtStop.push_back(printer.responder->Received());
  notify.Drain();  // start-up reports
  ASSERT_EQ(kill(pid, SIGTERM), 0);

  ASSERT_TRUE(log.WaitForEnd(Clock::now() + std::chrono::seconds(60))) << "still running:\n" << log.Text();
  ASSERT_EQ(waitpid(pid, &reaper.status, 0), pid);
  reaper.reaped = true;
  const std::string text = log.Text();
  ASSERT_TRUE(WIFEXITED(reaper.status)) << "ended by signal " << WTERMSIG(reaper.status) << "\n" << text;
  EXPECT_EQ(WEXITSTATUS(reaper.status), 0) << text;

  // The stop came while the second printer was being collected: that one is finished and uploaded,
  // and none of the eight after it is asked anything.
  const std::size_t stop = text.find("Service OnStop Wait:KvMpsService");
  ASSERT_NE(stop, std::string::npos) << text;
  EXPECT_NE(text.find("CServiceBase::ServiceCtrlHandler:1"), std::string::npos);
  EXPECT_EQ(CountFrom(text, "GetPrinterInfo Result:", passStart), 2u) << text.substr(passStart);
  EXPECT_EQ(CountFrom(text, "GetPrinterInfo Result:", stop), 1u) << text.substr(passStart);
  EXPECT_NE(text.find("][" + office.printers[1].serial + "],Status=1", stop), std::string::npos);
  EXPECT_EQ(office.UploadsOf(office.printers[1].serial), 1u);
  EXPECT_EQ(office.UploadedDocuments().size(), 2u);
  for (std::size_t i = 2; i < office.printers.size(); ++i) {
    EXPECT_EQ(office.printers[i].responder->Received(), receivedAtStop[i]) << office.printers[i].name;
  }
  // The pass ends normally, then every thread, then the service and the process.
  const std::vector<std::string> order = {"StartMpsService Start End:2", "Service OnStop End:KvMpsService",
                                          "MpsService Process Stop..", "~CMpsService"};
  std::size_t at = stop;
  for (const std::string& line : order) {
    const std::size_t next = text.find(line, at);
    EXPECT_NE(next, std::string::npos) << line << " missing or out of order:\n" << text.substr(stop);
    if (next != std::string::npos) at = next;
  }
  for (const char* thread : {"MpsThread::End", "StartMgmtThread::End", "StartLocalPrinterSearchThread::End"}) {
    EXPECT_EQ(CountFrom(text, thread, stop), 1u) << thread;
  }
  EXPECT_EQ(text.find("pass failed"), std::string::npos);
  EXPECT_EQ(text.find("ERROR"), std::string::npos) << text.substr(passStart);

  const std::vector<std::string> reports = notify.Drain();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].rfind("STOPPING=1\nSTATUS=stop-pending check point ", 0), 0u) << reports[0];
  EXPECT_EQ(reports[1], "STATUS=stopped check point 0");

  // The settings file: every registered printer as it was, the login's serial kept.
  EXPECT_EQ(office.PrintersSection(), registeredBefore);
  const std::string settings = office.ReadSettingsFile();
  EXPECT_NE(settings.find("DeviceSN=KVTEST0001"), std::string::npos) << settings;
  EXPECT_NE(settings.find("CPID=E2E01"), std::string::npos) << settings;
}

}  // namespace
