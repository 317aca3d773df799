/*
 * Checks the three log channels by standing in for their receivers: a capturing output for the
 * debug log, a bound datagram socket for the viewer trace and a pipe for the console trace. The
 * channels keep process-wide state, so tests that redirect the debug output or attach the console
 * undo that before they end.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/console_trace.h"
#include "log/debug_log.h"
#include "log/viewer_trace.h"

namespace {

// Keeps one entry per Write call, so the tests can check how many writes a message took as well as
// its text.
class CapturedOutput final : public DebugOutput {
 public:
  void Write(const char* text, std::size_t length) override { writes.emplace_back(text, length); }
  std::vector<std::string> writes;
};

class DebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDebugOutput(&captured_); }
  // The output goes back first, because captured_ dies with the fixture while the log's pointer to
  // it would live on.
  void TearDown() override {
    SetDebugOutput(nullptr);
    SetDebugLogSwitch(1);
  }
  CapturedOutput captured_;
};

TEST_F(DebugLogTest, SwitchFollowsTheDebugValue) {
  SetDebugLogSwitch(1);
  DebugLog("first %d\n", 1);
  SetDebugLogSwitch(0);
  DebugLog("hidden\n");
  // Any non-zero value opens the log, not just 1; two entries in total also prove that the hidden
  // message never reached the output.
  SetDebugLogSwitch(2);
  DebugLog("again");
  ASSERT_EQ(captured_.writes.size(), 2u);
  EXPECT_EQ(captured_.writes[0], "first 1\n");
  EXPECT_EQ(captured_.writes[1], "again");
}

TEST_F(DebugLogTest, LongMessageIsCutAt8191Characters) {
  std::string long_text(10000, 'x');
  DebugLog("%s", long_text.c_str());
  ASSERT_EQ(captured_.writes.size(), 1u);
  EXPECT_EQ(captured_.writes[0], std::string(8191, 'x'));
}

// A listener on an abstract datagram socket, standing for the viewer window.
class FakeViewer {
 public:
  // The name starts at sun_path[1] behind a zero byte, which puts it in the abstract namespace: no
  // file is created and nothing needs unlinking. The address length marks where the name ends, so
  // it must be computed just as ViewerTrace does or the two would name different sockets.
  explicit FakeViewer(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~FakeViewer() { ::close(fd_); }
  bool bound() const { return bound_; }
  std::vector<unsigned char> Receive() {
    std::vector<unsigned char> buffer(20000);
    // Does not wait: a successful send has already queued the datagram, and with none queued the
    // result is an empty vector instead of a hung test.
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    buffer.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return buffer;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Reads little-endian UTF-16 from the offset up to the first zero unit, or to the end of the
// record. Without a terminator it would run on into the next field, so the sizes checked below
// also prove termination. Units from 0x80 up become '?'.
std::string Field16(const std::vector<unsigned char>& record, std::size_t offset) {
  std::string out;
  for (std::size_t i = offset; i + 1 < record.size(); i += 2) {
    char16_t unit = static_cast<char16_t>(record[i] | (record[i + 1] << 8));
    if (unit == 0) break;
    out.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  }
  return out;
}

TEST(ViewerTraceTest, NoListenerReturnsZero) {
  // The process id keeps parallel test runs from meeting each other's sockets.
  SetViewerSocketName("kv-log-test-nobody-" + std::to_string(::getpid()));
  EXPECT_EQ(ViewerTrace(TraceSite{2, 10, "x.cpp", nullptr}, "text %d", 1), 0);
}

TEST(ViewerTraceTest, RecordCarriesLevelLocationAndMessage) {
  std::string name = "kv-log-test-viewer-" + std::to_string(::getpid());
  FakeViewer viewer(name);
  ASSERT_TRUE(viewer.bound());
  SetViewerSocketName(name);
  SetViewerApplicationName("KvMpsSrv");
  EXPECT_EQ(ViewerTrace(TraceSite{0, 60, "..\\common\\HPParser", nullptr}, "value %s", "abc"), 1);
  std::vector<unsigned char> record = viewer.Receive();
  ASSERT_EQ(record.size(), kViewerRecordSize);
  // The level is put together from four bytes, lowest first.
  EXPECT_EQ(record[0] | record[1] << 8 | record[2] << 16 | record[3] << 24, 0);
  EXPECT_EQ(Field16(record, kViewerAppNameOffset), "KvMpsSrv");
  EXPECT_EQ(Field16(record, kViewerLocationOffset), "60 line in ..\\common\\HPParser");
  EXPECT_EQ(Field16(record, kViewerMessageOffset), "value abc");
  EXPECT_EQ(Field16(record, kViewerExtraOffset), "");
  SetViewerApplicationName("");
}

TEST(ViewerTraceTest, LongFieldsStayTerminatedInsideTheirBounds) {
  unsigned char record[kViewerRecordSize];
  std::u16string long_text(5000, u'y');
  // The array starts uninitialised, so the terminators found below depend on BuildViewerRecord
  // clearing it first.
  BuildViewerRecord(TraceSite{7, 1, "f", u"extra"}, long_text, long_text, record);
  std::vector<unsigned char> bytes(record, record + kViewerRecordSize);
  // 5000 units are cut to 2048 / 2 - 1 = 1023 here and to 4096 / 2 - 1 = 2047 for the message.
  EXPECT_EQ(Field16(bytes, kViewerAppNameOffset).size(), 1023u);
  EXPECT_EQ(Field16(bytes, kViewerMessageOffset).size(), 2047u);
  EXPECT_EQ(Field16(bytes, kViewerExtraOffset), "extra");
  EXPECT_EQ(record[0], 7);
}

TEST(ConsoleTraceTest, WritesOnlyWhenEnabledAndAttached) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ConsoleTrace& trace = ConsoleTrace::Instance();
  trace.Attach(pipe_fds[1]);
  trace.Write("not enabled");
  trace.SetEnabled(true);
  trace.Write("hello");
  trace.SetEnabled(false);
  // Detaches before the pipe closes, since the shared instance outlives this test and would keep a
  // closed descriptor.
  trace.Attach(-1);
  ::close(pipe_fds[1]);
  char buffer[256] = {};
  ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer - 1);
  ::close(pipe_fds[0]);
  std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  // The time varies, so only length and separators are compared. The equal length also shows that
  // the text written while disabled is absent.
  ASSERT_EQ(text.size(), std::string("00:00:00,000: hello\n").size());
  EXPECT_EQ(text.substr(2, 1), ":");
  EXPECT_EQ(text.substr(8, 1), ",");
  // The stamp takes 12 characters, so the separator begins at index 12.
  EXPECT_EQ(text.substr(12), ": hello\n");
}

}  // namespace
