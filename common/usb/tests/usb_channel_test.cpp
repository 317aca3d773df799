/*
 * Tests the USB exchange code against a scripted printer built on a pseudo-terminal. The code
 * under test opens the terminal's path as a device file, while FakeUsbPrinter works the master
 * side: its thread takes one request at a time, keeps a copy and writes the scripted pieces. A
 * typical test prepares the terminal, starts the replies, shortens the pauses with FastTimings,
 * runs an exchange or a whole collection, and then checks the body or record, the trace lines and
 * the requests. Tests that look at the requests call Stop first, which joins the thread. Body
 * extraction is tested directly on byte strings, without a terminal.
 */
#include "common/usb/usb_printer_info.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/ledm/hp_parser.h"
#include "platform/text/utf_convert.h"
#include "tests/support/test_support.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// A chunked HTTP answer carrying `body` in chunks of at most `chunk` bytes.
std::string ChunkedAnswer(const std::string& body, std::size_t chunk = 1000) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n";
  // With the default size a body of 2500 bytes is sent as chunks of 3e8, 3e8 and 1f4. An empty
  // body skips the loop and leaves just the headers and the final chunk.
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    std::string piece = body.substr(at, chunk);
    char size[16];
    std::snprintf(size, sizeof(size), "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// What the printer does with one request: the pieces of its answer, written one after another. After
// the last piece the printer stays silent.
struct Reply {
  // An empty list means that the request is taken and never answered, which provokes a read
  // timeout.
  std::vector<std::string> pieces;
};

// A printer on a pseudo-terminal: the agent opens the terminal's device path as the printer's device
// file; this side reads each request and writes the scripted reply.
class FakeUsbPrinter {
 public:
  // gtest's ASSERT macros cannot be used in a constructor, so a failed step just returns and
  // leaves path_ empty or slave_ at -1. Tests have to check ok() first.
  FakeUsbPrinter() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    char name[128] = {};
    if (::ptsname_r(master_, name, sizeof(name)) != 0) return;
    path_ = name;
    // Held open for the whole test, so the terminal does not hang up between the agent's opens, and
    // used to set raw mode and to see what the agent has not read yet.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Raw mode stops the terminal from echoing, translating carriage returns and holding input
    // back until a newline; without it the HTTP text would not pass unchanged. The master is made
    // non-blocking so that the printer's thread gets to look at stop_.
    termios raw{};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  // The thread uses master_, so it must have ended before the descriptors are closed.
  ~FakeUsbPrinter() {
    Stop();
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return master_ >= 0 && slave_ >= 0 && !path_.empty(); }
  const std::string& path() const { return path_; }

  // Serves the replies in order, one per request, on a thread of its own.
  void Serve(std::vector<Reply> replies) {
    // The thread owns the replies, so the caller's list need not outlive the call. After the last
    // reply the thread ends, and later requests are neither read nor recorded. Call this once per
    // printer: assigning to a thread that is still joinable terminates the program.
    thread_ = std::thread([this, replies = std::move(replies)] {
      for (const Reply& reply : replies) {
        if (!ReadRequest()) return;
        for (const std::string& piece : reply.pieces) {
          if (!WriteAll(piece)) return;
        }
      }
    });
  }

  // Writes bytes now, before any request, and waits until the agent's side can read them (at most
  // 4095 bytes: what a terminal in raw mode holds for its reader).
  void WriteStale(const std::string& bytes) {
    ASSERT_TRUE(WriteAll(bytes));
    // The terminal passes data on asynchronously, so a finished write does not mean the bytes are
    // readable yet. The wait is 2000 steps of at least a millisecond.
    for (int i = 0; i < 2000 && Waiting() < static_cast<int>(bytes.size()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(Waiting(), static_cast<int>(bytes.size()));
  }

  // Fills the terminal's way back from the agent, so the agent's writes cannot go anywhere.
  void FillReturnPath() {
    // The descriptor is made non-blocking for the filling, so that a write to a full terminal
    // returns instead of hanging the test; the old flags are put back at the end. The path stays
    // full only as long as nobody reads the master, so this is not combined with Serve.
    int flags = ::fcntl(slave_, F_GETFL);
    ::fcntl(slave_, F_SETFL, flags | O_NONBLOCK);
    std::string block(4096, 'x');
    // The terminal moves data on asynchronously: full means no room even after a while.
    for (;;) {
      // Halving the block from 4096 down to 1 byte also fills a rest that is too small for the
      // larger blocks.
      for (std::size_t size = block.size(); size > 0; size /= 2) {
        while (::write(slave_, block.data(), size) > 0) {
        }
      }
      pollfd entry{slave_, POLLOUT, 0};
      if (::poll(&entry, 1, 100) == 0) break;
    }
    ::fcntl(slave_, F_SETFL, flags);
  }

  // The thread's polls last at most 20 ms each, so it soon sees the flag. A second call does no
  // harm, and the destructor makes one after a test's own.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Returns a copy made under the lock, because the printer's thread may still be adding requests.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  // Bytes the agent's side has not read yet.
  int Waiting() const {
    // FIONREAD counts the bytes without consuming them, so the check does not disturb what is
    // being tested. The count stays 0 if the call fails.
    int count = 0;
    ::ioctl(slave_, FIONREAD, &count);
    return count;
  }

 private:
  int Master() {
    std::lock_guard<std::mutex> lock(mutex_);
    return master_;
  }

  // A request counts as complete when the bytes so far end in a blank line, so it may arrive over
  // several reads. This relies on requests having no body and on the sender waiting for the answer
  // before it sends more. False means that Stop was called first.
  bool ReadRequest() {
    std::string request;
    while (!stop_) {
      pollfd entry{Master(), POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      char block[1024];
      ssize_t n = ::read(Master(), block, sizeof(block));
      if (n <= 0) continue;
      request.append(block, static_cast<std::size_t>(n));
      if (request.size() >= 4 && request.compare(request.size() - 4, 4, "\r\n\r\n") == 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        return true;
      }
    }
    return false;
  }

  // The terminal may take just part of the bytes, so done marks where to go on. When there is no
  // room, the poll waits up to 20 ms before stop_ is looked at again. False means stopped before
  // the end.
  bool WriteAll(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size() && !stop_) {
      ssize_t n = ::write(Master(), bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      pollfd entry{Master(), POLLOUT, 0};
      ::poll(&entry, 1, 20);
    }
    return done == bytes.size();
  }

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::thread thread_;
  // Atomic because the test's thread sets it while the printer's thread reads it without the lock.
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Pauses cut to a millisecond; a printer that answers at once needs no more.
void FastTimings(UsbPrinterChannel& channel) {
  // Timings() gives a reference, so the channel itself is changed. The two timeouts stay long to
  // allow for a slow machine. An answer without an end marker takes four silences of 20 ms and
  // three pauses of 1 ms, about 83 ms in all.
  UsbTimings& t = channel.Timings();
  t.writeTimeoutMs = 2000;
  t.readTimeoutMs = 2000;
  t.readIdleMs = 20;
  t.readPendingPauseMs = 1;
  t.emptyReadPauseMs = 1;
  t.drainReadPauseMs = 1;
  t.drainEmptyPauseMs = 1;
  t.finalDrainPauseMs = 1;
}

// Spells out the expected text separately from kUsbRequestFormats, so a change to the formats
// shows up as a failure. The type is the same index that is used there.
std::string Request(int type, const std::string& path) {
  static const char* const kPaths[] = {"ProductConfigDyn", "ProductStatusDyn", "ProductUsageDyn"};
  return std::string("GET /DevMgmt/") + kPaths[type] + ".xml HTTP/1.1\r\nHOST: " + path + "\r\n\r\n";
}

TEST(ExtractHttpBody, ChunkedBodies) {
  const std::string a26 = "abcdefghijklmnopqrstuvwxyz";
  // The result is the length of the decoded body, or -1. Both long size lines spell 3, but ten
  // characters pass and eleven do not. In "chunk longer than the data" the size 10 is hexadecimal,
  // so 16 bytes are announced and 7 remain. Data with no blank line is read as chunks from its
  // first byte.
  struct BodyCase {
    const char* name;
    std::string data;
    int result;
    std::string body;
  } cases[] = {
      {"1a+5+0", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\n" + a26 + "\r\n5\r\n12345\r\n0\r\n\r\n", 31,
       a26 + "12345"},
      {"upper-case size, no header", "1A\r\n" + a26 + "\r\n0\r\n", 26, a26},
      {"chunk extension ignored", "\r\n\r\n5;name=v\r\nhello\r\n0\r\n\r\n", 5, "hello"},
      {"first chunk empty", "H\r\n\r\n0\r\n\r\n", 0, ""},
      {"size line of 10 characters", "\r\n\r\n0000000003\r\nabc\r\n0\r\n\r\n", 3, "abc"},
      {"size line of 11 characters", "\r\n\r\n00000000003\r\nabc\r\n0\r\n\r\n", -1, ""},
      {"no size line at all: plain XML", "HTTP/1.1 200 OK\r\n\r\n<?xml version=\"1.0\"?><x/>", -1, ""},
      {"chunk longer than the data", "\r\n\r\n10\r\nshort\r\n", -1, ""},
      {"final chunk missing", "\r\n\r\n5\r\nhello\r\n", -1, ""},
      {"data ends inside the last size line", "\r\n\r\n5\r\nhello\r\n0", -1, ""},
      {"huge size", "\r\n\r\nffffffffff\r\nab\r\n0\r\n\r\n", -1, ""},
      {"empty input", "", -1, ""},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The body is decoded in place, so each case needs a writable copy. The extra null is not
    // counted in the length passed on.
    std::vector<char> buffer(c.data.begin(), c.data.end());
    buffer.push_back('\0');
    int result = ExtractHttpBody(buffer.data(), c.data.size());
    EXPECT_EQ(result, c.result);
    if (result >= 0) {
      EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(result)), c.body);
    }
  }
}

// The pieces break the answer before the blank line that ends the headers and in the middle of
// both chunks, so the exchange must join the reads before it decodes. The chunk sizes 1a and 5 add
// up to 31 bytes.
TEST(UsbExchange, ChunkedAnswerInPiecesGivesTheBodyTerminated) {
  FakeUsbPrinter printer;
  ASSERT_TRUE(printer.ok());
  const std::string a26 = "abcdefghijklmnopqrstuvwxyz";
  printer.Serve({Reply{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", "\r\n1a\r\n" + a26.substr(0, 10),
                        a26.substr(10) + "\r\n5\r\n12", "345\r\n0\r\n\r\n"}}});
  UsbPrinterChannel channel;
  FastTimings(channel);
  EXPECT_EQ(channel.BufferSize(), 2200000u);
  ASSERT_EQ(UsbExchange(channel, printer.path(), kUsbRequestFormats[0]), 31);
  EXPECT_EQ(std::string(channel.Buffer(), 31), a26 + "12345");
  // The received text is longer than the body, so chunk framing would follow it here if the
  // exchange did not clear the ten bytes after it.
  EXPECT_EQ(std::string(channel.Buffer() + 31, 10), std::string(10, '\0'));
  printer.Stop();
  EXPECT_THAT(printer.Requests(), ElementsAre(Request(0, printer.path())));
}

// The old answer is complete, with headers of its own. If it were left in the terminal, decoding
// would start there and give its body instead of "fresh". The stale bytes are written before
// Serve, so the two threads do not write at the same time.
TEST(UsbExchange, StaleDataIsDrainedBeforeTheRequest) {
  FakeUsbPrinter printer;
  ASSERT_TRUE(printer.ok());
  printer.WriteStale(ChunkedAnswer("<old answer/>") + "more junk from an earlier answer");
  printer.Serve({Reply{{ChunkedAnswer("fresh")}}});
  UsbPrinterChannel channel;
  FastTimings(channel);
  ASSERT_EQ(UsbExchange(channel, printer.path(), kUsbRequestFormats[1]), 5);
  EXPECT_STREQ(channel.Buffer(), "fresh");
}

TEST(UsbExchange, AnswerWithoutEndMarkerCompletesAfterEmptyReads) {
  FakeUsbPrinter printer;
  ASSERT_TRUE(printer.ok());
  // The final chunk's closing line never comes; the printer then has nothing more to send.
  printer.Serve({Reply{{"HTTP/1.1 200 OK\r\n\r\n5\r\nhello\r\n0\r\n"}}});
  UsbPrinterChannel channel;
  FastTimings(channel);
  ASSERT_EQ(UsbExchange(channel, printer.path(), kUsbRequestFormats[2]), 5);
  EXPECT_STREQ(channel.Buffer(), "hello");
}

// The timeouts are cut to 200 ms because two of the cases have to run into them. The small buffer
// of 4096 bytes leaves 4086 for the answer once the ten terminator bytes are set aside. The bad
// size line has 15 characters where 10 are allowed; such an answer fails without a trace line,
// hence the empty text.
TEST(UsbExchange, FailuresAreTracedAndGiveZero) {
  struct FailureCase {
    const char* name;
    std::function<void(FakeUsbPrinter&)> script;
    std::size_t bufferSize;
    std::string trace;
  } cases[] = {
      {"no answer", [](FakeUsbPrinter& p) { p.Serve({Reply{{}}}); }, kUsbReceiveBufferSize, "ReadFile TimeOut"},
      {"answer larger than the buffer",
       [](FakeUsbPrinter& p) { p.Serve({Reply{{ChunkedAnswer(std::string(9000, 'x'), 4000)}}}); }, 4096,
       "ReadFile Answer too large [4086]"},
      {"bad chunk size line", [](FakeUsbPrinter& p) { p.Serve({Reply{{"HTTP/1.1 200 OK\r\n\r\nnot a size line\r\n0\r\n\r\n"}}}); },
       kUsbReceiveBufferSize, ""},
      {"printer never takes the request", [](FakeUsbPrinter& p) { p.FillReturnPath(); }, kUsbReceiveBufferSize,
       "WriteFile TimeOut"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUsbPrinter printer;
    ASSERT_TRUE(printer.ok());
    CapturedViewerTrace trace;
    c.script(printer);
    UsbPrinterChannel channel(c.bufferSize);
    FastTimings(channel);
    channel.Timings().readTimeoutMs = 200;
    channel.Timings().writeTimeoutMs = 200;
    EXPECT_EQ(UsbExchange(channel, printer.path(), kUsbRequestFormats[0]), 0);
    std::vector<TraceLine> lines = trace.Lines();
    if (c.trace.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, 2);
      EXPECT_EQ(lines[0].message, c.trace);
    }
  }
}

// The device is opened twice, for the drain and for the exchange, but only the second failure is
// traced, so one line is expected. Error 2 is ENOENT.
TEST(UsbExchange, MissingDeviceFails) {
  CapturedViewerTrace trace;
  UsbPrinterChannel channel(64);
  FastTimings(channel);
  EXPECT_EQ(UsbExchange(channel, "/nonexistent/usb/lp9", kUsbRequestFormats[0]), 0);
  EXPECT_THAT(trace.Messages(), ElementsAre("CreateFile Failed [2]"));
}

TEST(CollectUsbPrinterInfo, ReadsTheThreeDocuments) {
  FakeUsbPrinter printer;
  ASSERT_TRUE(printer.ok());
  // The replies must stand in the order in which the documents are requested: configuration,
  // status, usage. Each uses a different chunk size.
  printer.Serve({Reply{{ChunkedAnswer(ReadLedmSample("ojpro8035e-ProductConfigDyn.xml"))}},
                 Reply{{ChunkedAnswer(ReadLedmSample("ojpro8035e-ProductStatusDyn.xml"), 300)}},
                 Reply{{ChunkedAnswer(ReadLedmSample("ojpro8035e-ProductUsageDyn.xml"), 4000)}}});
  UsbPrinterChannel channel;
  FastTimings(channel);
  CapturedViewerTrace trace;
  PrinterInfo record = MakePrinterInfo();
  CopyField(record.maker, "Hewlett-Packard");
  CopyField(record.ipAddress, "USB");
  record.connectionType = kConnectionUsb;
  CopyField(record.devicePath, Utf8ToUtf16(printer.path().data(), printer.path().size()));
  ASSERT_TRUE(CollectUsbPrinterInfo(channel, record));
  EXPECT_EQ(FieldText(record.model), "HP OfficeJet Pro 8030 series");
  EXPECT_EQ(FieldText(record.firmwareVersion), "MALBECPP1N004.2623B.00");
  EXPECT_EQ(FieldText(record.alerts[0]), "inPowerSave");
  EXPECT_EQ(record.engineCount, 3981);
  EXPECT_EQ(record.totalCount, 3920);  // the engine counter is not copied on this path
  EXPECT_EQ(record.SupplyCount(), 4u);
  printer.Stop();
  EXPECT_THAT(printer.Requests(),
              ElementsAre(Request(0, printer.path()), Request(1, printer.path()), Request(2, printer.path())));
  // The path is the sole line, so no exchange had to be repeated because of a traced error.
  EXPECT_THAT(trace.Messages(), ElementsAre("Path:" + printer.path() + "\n"));
}

// The page arrives as a well-formed chunked answer but does not parse as the configuration
// document, so it is the parsing that uses up the attempts.
TEST(CollectUsbPrinterInfo, FailedConfigurationStopsAfterThreeAttempts) {
  FakeUsbPrinter printer;
  ASSERT_TRUE(printer.ok());
  std::string page = ChunkedAnswer(ReadLedmSample("envy6130e-404-DiscoveryTree.html"));
  // The fourth reply keeps the printer listening: with three, its thread would have ended and a
  // fourth request would go unnoticed.
  printer.Serve({Reply{{page}}, Reply{{page}}, Reply{{page}}, Reply{{ChunkedAnswer("never asked")}}});
  UsbPrinterChannel channel;
  FastTimings(channel);
  PrinterInfo record = MakePrinterInfo();
  CopyField(record.devicePath, Utf8ToUtf16(printer.path().data(), printer.path().size()));
  EXPECT_FALSE(CollectUsbPrinterInfo(channel, record));
  printer.Stop();
  std::vector<std::string> requests = printer.Requests();
  EXPECT_EQ(requests.size(), 3u);
  EXPECT_THAT(requests, Not(Contains(Request(1, printer.path()))));
}

TEST(CollectUsbPrinterInfo, PrinterThatNeverTakesTheWriteFailsAfterThreeAttempts) {
  FakeUsbPrinter printer;
  ASSERT_TRUE(printer.ok());
  printer.FillReturnPath();
  UsbPrinterChannel channel;
  FastTimings(channel);
  channel.Timings().writeTimeoutMs = 100;
  CapturedViewerTrace trace;
  PrinterInfo record = MakePrinterInfo();
  CopyField(record.model, "kept");
  CopyField(record.devicePath, Utf8ToUtf16(printer.path().data(), printer.path().size()));
  EXPECT_FALSE(CollectUsbPrinterInfo(channel, record));
  // There is one timeout for each attempt. The final drain that follows the failure adds no line.
  EXPECT_THAT(trace.Messages(), ElementsAre("Path:" + printer.path() + "\n", "WriteFile TimeOut",
                                            "WriteFile TimeOut", "WriteFile TimeOut"));
  // Parsing is what fills the record, and it is not reached when no answer arrives.
  EXPECT_EQ(FieldText(record.model), "kept");
}

// The function returns nothing, so its effect is read from the terminal: no bytes may be left
// waiting.
TEST(DrainUsbDevice, DiscardsWhatThePrinterStillSends) {
  FakeUsbPrinter printer;
  ASSERT_TRUE(printer.ok());
  printer.WriteStale(std::string(4000, 'z'));  // two reads' worth; the terminal holds at most 4095
  UsbTimings timings;
  timings.finalDrainPauseMs = 1;
  DrainUsbDevice(printer.path(), timings);
  EXPECT_EQ(printer.Waiting(), 0);
  DrainUsbDevice("/nonexistent/usb/lp9", timings);  // nothing to open: nothing done
}

}  // namespace
