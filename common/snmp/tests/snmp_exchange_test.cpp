// GET and GETNEXT exchanges through the class library against an in-process agent on loopback.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/include/snmp/SNMPException.h"
#include "common/include/snmp/SNMPManager.h"
#include "common/include/snmp/SNMPObject.h"
#include "common/include/snmp/SNMPRemoteAgent.h"
#include "common/include/snmp/SNMPRequest.h"
#include "common/include/snmp/SNMPSession.h"
#include "log/console_trace.h"
#include "platform/snmp/ber.h"
#include "tools/snmp-responder/snmprec_responder.h"

namespace {

const char kRecording[] =
    "1.3.6.1.2.1.1.1.0|4|Test printer\n"
    "1.3.6.1.2.1.1.3.0|67|105\n"
    "1.3.6.1.2.1.1.5.0|4|PRN1\n"
    "1.3.6.1.2.1.43.10.2.1.4.1.1|65|3000000000\n"
    "1.3.6.1.2.1.43.11.1.1.9.1.1|2|-3\n"
    "1.3.6.1.4.1.99.1|70|5\n";

// Waits for a condition that another thread makes true; bounded, so a fault fails instead of hanging.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  // The end is fixed once on the steady clock, so changes of the system time neither shorten nor
  // stretch the limit. The condition is tested before the clock, so it is tried at least once even
  // with a limit of zero.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Counts the names in a directory that do not start with a dot, which leaves out "." and "..". A
// directory that cannot be opened counts as 0. On /proc/self/fd the descriptor that opendir itself
// holds is counted too, but it is there in each call, so two counts can still be compared.
size_t CountEntries(const char* dir) {
  size_t n = 0;
  DIR* d = opendir(dir);
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// Gives each test its own responder on loopback, while the manager is one shared instance that
// stays started from test to test. Agents and requests are locals of the test body, so they are
// gone before the fixture destroys the responder. A fault set with SetFault lasts until the next
// SetFault or the end of the test.
class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    SNMPManager::Instance().Startup();
    responder_ = std::make_unique<SnmprecResponder>(ParseSnmprecText(kRecording));
    // Port 0 lets the system choose a free port, so Port() has a meaning only after this call. A
    // failure here is fatal and keeps the test body from running.
    ASSERT_TRUE(responder_->Start("127.0.0.1", 0));
  }

  // No session is passed, so the agent brings its own, and SessionCount falls by one when the
  // agent is destroyed.
  std::unique_ptr<SNMPRemoteAgent> Agent() {
    return std::make_unique<SNMPRemoteAgent>("127.0.0.1", "public", responder_->Port());
  }

  std::unique_ptr<SnmprecResponder> responder_;
};

TEST_F(Exchange, GetReturnsTheValues) {
  auto agent = Agent();
  EXPECT_EQ(agent->Describe(), "Remote Agent 127.0.0.1:" + std::to_string(responder_->Port()) + " public");
  // The OIDs are asked for in another order than the recording has them, so the checks by index
  // below show that results follow the order of the request.
  SNMPRemoteAgentGetRequest request(std::vector<SNMPObject>{SNMPObject("1.3.6.1.2.1.1.5.0"),
                                                            SNMPObject("1.3.6.1.2.1.43.10.2.1.4.1.1"),
                                                            SNMPObject("1.3.6.1.2.1.1.3.0")});
  request.Execute(agent.get());
  request.Wait(5000);
  ASSERT_EQ(request.State(), Done);
  EXPECT_EQ(request.Status(), 0);
  EXPECT_EQ(request.StatusText(), "No error");
  ASSERT_EQ(request.results.size(), 3u);
  EXPECT_EQ(request.results[0]->FullText(), "1.3.6.1.2.1.1.5.0 = PRN1");
  EXPECT_EQ(request.results[1]->uintValue, 3000000000u);
  EXPECT_EQ(request.results[1]->ValueText(), "3000000000");
  EXPECT_EQ(request.results[2]->ValueText(), "0,0:0:1.05");
  // A finished request gives up its id and its place at the agent. Code that needs the id must
  // read it between Execute and Wait, as the trace test does.
  EXPECT_EQ(request.RequestId(), 0);
  EXPECT_EQ(agent->RequestCount(), 0u);
}

TEST_F(Exchange, GetNextWalksInOrderAndEndsWithNoSuchName) {
  auto agent = Agent();
  std::vector<std::string> seen;
  std::string oid = "1.3.6.1";
  for (;;) {
    SNMPRemoteAgentGetNextRequest request{SNMPObject(oid)};
    request.Execute(agent.get());
    request.Wait(5000);
    if (request.State() != Done) {
      EXPECT_EQ(request.State(), Failed);
      EXPECT_EQ(request.StatusText(), "No such name");
      break;
    }
    ASSERT_EQ(request.results.size(), 1u);
    oid = request.results[0]->OidText();
    seen.push_back(request.results[0]->FullText());
    // Five values are expected, so ten means the walk is not advancing. Without this bound, an
    // agent that returned the same OID again would keep the loop running for ever.
    ASSERT_LT(seen.size(), 10u);
  }
  // The Counter64 value has no SNMPv1 form and is skipped.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "1.3.6.1.2.1.1.1.0 = Test printer", "1.3.6.1.2.1.1.3.0 = 0,0:0:1.05",
                      "1.3.6.1.2.1.1.5.0 = PRN1", "1.3.6.1.2.1.43.10.2.1.4.1.1 = 3000000000",
                      "1.3.6.1.2.1.43.11.1.1.9.1.1 = -3"}));
}

TEST_F(Exchange, NoAnswerEndsTimedOutAfterItsTimeAndALateReplyChangesNothing) {
  responder_->SetFault(ResponderFault::kDelay, 300);
  auto agent = Agent();
  SNMPRemoteAgentGetRequest request{SNMPObject("1.3.6.1.2.1.1.5.0")};
  // The counters belong to the whole engine and not to one request, so they are read before
  // sending, and later checks look for a rise and not for a fixed number.
  SnmpEngineStats before = SnmpGetEngineStats();
  auto start = std::chrono::steady_clock::now();
  request.Execute(agent.get());
  request.Wait(100);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  EXPECT_EQ(request.State(), TimedOut);
  // Running out of time is a state and not an SNMP error, so the status stays 0.
  EXPECT_EQ(request.Status(), 0);
  EXPECT_TRUE(request.results.empty());
  EXPECT_EQ(agent->RequestCount(), 0u);
  // The reply comes at 300 ms, to a request the engine no longer knows.
  ASSERT_TRUE(WaitUntil([&] { return SnmpGetEngineStats().droppedUnmatched > before.droppedUnmatched; }));
  // These checks are repeated only after the drop counter has risen. By then the late reply has
  // been handled, so an unchanged state means it was ignored and not that it was still on its way.
  EXPECT_EQ(request.State(), TimedOut);
  EXPECT_TRUE(request.results.empty());
}

// Pairs each kind of bad reply with the engine counter that must rise for it. The pointer to
// member lets one loop read a different counter in each round. kDrop has none, because no reply
// arrives that could be counted.
TEST_F(Exchange, RepliesThatDoNotBelongToTheRequestAreDropped) {
  struct Case {
    ResponderFault fault;
    uint64_t SnmpEngineStats::*counter;
  } cases[] = {
      {ResponderFault::kWrongRequestId, &SnmpEngineStats::droppedUnmatched},
      {ResponderFault::kOtherPort, &SnmpEngineStats::droppedWrongPeer},
      {ResponderFault::kWrongCommunity, &SnmpEngineStats::droppedWrongCommunity},
      {ResponderFault::kMalformed, &SnmpEngineStats::droppedMalformed},
      {ResponderFault::kDrop, nullptr},
  };
  auto agent = Agent();
  for (const Case& c : cases) {
    responder_->SetFault(c.fault);
    SnmpEngineStats before = SnmpGetEngineStats();
    uint64_t received = responder_->Received();
    SNMPRemoteAgentGetRequest request{SNMPObject("1.3.6.1.2.1.1.5.0")};
    request.Execute(agent.get());
    // Proves that the request reached the responder, so the time-out below comes from the rejected
    // or absent reply and not from a datagram lost on the way out.
    ASSERT_TRUE(responder_->WaitForReceived(received + 1, std::chrono::seconds(5)));
    if (c.counter) {
      ASSERT_TRUE(WaitUntil([&] { return SnmpGetEngineStats().*c.counter > before.*c.counter; }))
          << static_cast<int>(c.fault);
    }
    // 50 ms are enough: where a counter is named, the bad reply has already been seen and dropped,
    // and with kDrop none is coming.
    request.Wait(50);
    EXPECT_EQ(request.State(), TimedOut) << static_cast<int>(c.fault);
    EXPECT_TRUE(request.results.empty());
  }
  // The agent still works afterwards.
  responder_->SetFault(ResponderFault::kNone);
  SNMPRemoteAgentGetRequest request{SNMPObject("1.3.6.1.2.1.1.5.0")};
  request.Execute(agent.get());
  request.Wait(5000);
  EXPECT_EQ(request.State(), Done);
}

TEST_F(Exchange, ErrorStatusEndsFailedAndKeepsTheBindings) {
  auto agent = Agent();
  // This OID lies between two recorded ones but is not recorded itself. A GET needs an exact
  // match, so the answer is status 2, and the binding comes back with its OID and a null value.
  SNMPRemoteAgentGetRequest missing{SNMPObject("1.3.6.1.2.1.1.4.0")};
  missing.Execute(agent.get());
  missing.Wait(5000);
  EXPECT_EQ(missing.State(), Failed);
  EXPECT_EQ(missing.Status(), 2);
  EXPECT_EQ(missing.StatusText(), "No such name");
  ASSERT_EQ(missing.results.size(), 1u);
  EXPECT_EQ(missing.results[0]->FullText(), "1.3.6.1.2.1.1.4.0 = null");

  // The responder now answers a recorded OID with error status 5. The reply still carries PRN1,
  // and the request keeps it although it ends Failed, so callers must look at the state before
  // they use results.
  responder_->SetFault(ResponderFault::kErrorStatus, 5);
  SNMPRemoteAgentGetRequest generic{SNMPObject("1.3.6.1.2.1.1.5.0")};
  generic.Execute(agent.get());
  generic.Wait(5000);
  EXPECT_EQ(generic.State(), Failed);
  EXPECT_EQ(generic.StatusText(), "Generic error");
  ASSERT_EQ(generic.results.size(), 1u);
  EXPECT_EQ(generic.results[0]->ValueText(), "PRN1");
}

// Runs one request object several times. Execute starts afresh each time, so results hold one
// binding after the second round and not two, even though the responder sends every reply twice
// here. Passing nullptr means the agent of the previous Execute.
TEST_F(Exchange, ExecutingTwiceKeepsOnlyTheSecondReply) {
  responder_->SetFault(ResponderFault::kDuplicate);
  auto agent = Agent();
  SNMPRemoteAgentGetNextRequest request{SNMPObject("1.3.6.1.2.1.1")};
  request.Execute(agent.get());
  request.Wait(5000);
  ASSERT_EQ(request.State(), Done);
  ASSERT_EQ(request.results.size(), 1u);
  request.Execute(nullptr);  // the same agent again
  request.Wait(5000);
  ASSERT_EQ(request.State(), Done);
  ASSERT_EQ(request.results.size(), 1u);
  EXPECT_EQ(request.results[0]->FullText(), "1.3.6.1.2.1.1.1.0 = Test printer");

  // Executing a request that is still pending cancels the first sending.
  responder_->SetFault(ResponderFault::kDelay, 200);
  // There is no Wait between this Execute and the next one, so the request is still in use when it
  // is sent again.
  request.Execute(nullptr);
  responder_->SetFault(ResponderFault::kNone);
  request.Execute(nullptr);
  request.Wait(5000);
  EXPECT_EQ(request.State(), Done);
  // One binding and not two: the cancelled sending adds nothing to the results of the second.
  EXPECT_EQ(request.results.size(), 1u);
}

// Follows a request whose agent goes away first. kDrop keeps it pending, so the destructor of the
// agent is what ends it, and the state is Cancelled right after reset() without any Wait.
TEST_F(Exchange, DestroyingTheAgentCancelsItsRegisteredRequest) {
  responder_->SetFault(ResponderFault::kDrop);
  auto agent = Agent();
  SNMPRemoteAgentGetRequest request{SNMPObject("1.3.6.1.2.1.1.5.0")};
  request.Execute(agent.get());
  EXPECT_EQ(request.State(), Pending);
  EXPECT_EQ(agent->RequestCount(), 1u);
  // Read while the agent is alive, so the count includes the agent's own session, and the check
  // after reset() can expect exactly one less.
  size_t sessions = SNMPManager::Instance().SessionCount();
  agent.reset();
  EXPECT_EQ(SNMPManager::Instance().SessionCount(), sessions - 1);
  EXPECT_EQ(request.State(), Cancelled);
  // Waiting on a request that has already ended must not turn Cancelled into TimedOut.
  request.Wait(10);
  EXPECT_EQ(request.State(), Cancelled);
  // With no agent left, executing again cannot send.
  EXPECT_THROW(request.Execute(nullptr), SNMPErrorException);
  // Execute sets the state before it throws, so a caller that catches the exception finds Failed
  // and not the earlier Cancelled.
  EXPECT_EQ(request.State(), Failed);
}

TEST_F(Exchange, ASessionDestroyedUnderItsAgentsLeavesThemNotInitialized) {
  responder_->SetFault(ResponderFault::kDrop);
  auto session = std::make_unique<SNMPSession>();
  // The agent lives on the stack and only borrows the session. When the session goes first it must
  // let go of the agent without deleting it, as the agent's own destructor still runs at the end
  // of the test.
  SNMPRemoteAgent agent("127.0.0.1", "public", responder_->Port(), session.get());
  SNMPRemoteAgentGetRequest request{SNMPObject("1.3.6.1.2.1.1.5.0")};
  request.Execute(&agent);
  EXPECT_EQ(session->AgentCount(), 1u);
  session.reset();  // the agent belongs to this test, so it is detached, not deleted
  EXPECT_FALSE(agent.IsInitialized());
  EXPECT_EQ(request.State(), Cancelled);
  // A try block is used instead of EXPECT_THROW because the message and the code are checked too.
  try {
    request.Execute(&agent);
    ADD_FAILURE() << "sent without a session";
  } catch (const SNMPErrorException& e) {
    EXPECT_EQ(e.Message(), "Not initialized");
    EXPECT_EQ(e.Code(), 99);
  }
  EXPECT_EQ(request.State(), Failed);
  // The exception carries code 99, while the request reports the text of SNMP status 5. The two
  // numbers are separate, so one cannot be compared with the other.
  EXPECT_EQ(request.StatusText(), "Generic error");
}

TEST_F(Exchange, CancelEndsAPendingRequestWithoutResult) {
  responder_->SetFault(ResponderFault::kDrop);
  auto agent = Agent();
  SNMPRemoteAgentGetRequest request{SNMPObject("1.3.6.1.2.1.1.5.0")};
  // Cancelling before the first Execute has nothing to end, so the request stays Idle instead of
  // becoming Cancelled.
  request.Cancel();
  EXPECT_EQ(request.State(), Idle);
  request.Execute(agent.get());
  request.Cancel();
  EXPECT_EQ(request.State(), Cancelled);
  EXPECT_EQ(request.Status(), 0);
  // The agent lets go of the request within Cancel itself, with no Wait needed.
  EXPECT_EQ(agent->RequestCount(), 0u);
}

TEST_F(Exchange, AgentConstructionFailuresLeaveNoSession) {
  size_t sessions = SNMPManager::Instance().SessionCount();
  struct Case {
    const char* host;
    uint32_t port;
    std::string text;
  } cases[] = {
      {"no-such-printer.invalid", 0, "error SNMP99: Could not get host by name. ["},
      {"127.0.0.1", 70000, "error SNMP114: Could not set remote agent port. ["},
  };
  for (const Case& c : cases) {
    try {
      SNMPRemoteAgent agent(c.host, "public", c.port);
      ADD_FAILURE() << c.host << " accepted";
    } catch (const SNMPException& e) {
      // rfind with position 0 tests whether the text starts with the expected part. The rest holds
      // the place in the source, which changes with any edit, so only the file name in it is
      // looked for.
      EXPECT_EQ(e.Text().rfind(c.text, 0), 0u) << e.Text();
      EXPECT_NE(e.Text().find("SNMPRemoteAgent.cpp("), std::string::npos) << e.Text();
    }
    EXPECT_EQ(SNMPManager::Instance().SessionCount(), sessions) << c.host;
  }
  SNMPRemoteAgent byName("localhost", "public", responder_->Port());
  SNMPRemoteAgentGetRequest request{SNMPObject("1.3.6.1.2.1.1.5.0")};
  request.Execute(&byName);
  request.Wait(5000);
  EXPECT_EQ(request.State(), Done);
  // The description keeps the host as it was given, not the address it resolved to.
  EXPECT_EQ(byName.Describe(), "Remote Agent localhost:" + std::to_string(responder_->Port()) + " public");
}

TEST_F(Exchange, AnObjectWithoutOidCannotBeSent) {
  auto agent = Agent();
  // An object without an OID cannot become a variable binding, so Execute throws. The request must
  // still be left consistent: Failed with status 5, and not registered at the agent.
  SNMPRemoteAgentGetRequest request{SNMPObject()};
  try {
    request.Execute(agent.get());
    ADD_FAILURE() << "sent";
  } catch (const SNMPErrorException& e) {
    EXPECT_EQ(e.Message(), "Could not add object to the variable bindings list");
  }
  EXPECT_EQ(request.State(), Failed);
  EXPECT_EQ(request.Status(), 5);
  EXPECT_EQ(agent->RequestCount(), 0u);
}

// A session that records what unsolicited messages bring.
class RecordingSession : public SNMPSession {
 public:
  // Close is called here because the members below are destroyed before the base destructor runs.
  // Left until then, a message still being delivered could find the mutex and the list gone, and
  // the call would no longer reach this override.
  ~RecordingSession() override { Close(); }
  // Stores the finished text instead of the object, so nothing depends on how long the object
  // lives. The lock is needed because the test thread reads the list while messages may still
  // arrive.
  void OnVariable(SNMPObject& object) override {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(object.FullText());
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> seen;
};

TEST_F(Exchange, TrapReachesOnVariableOncePerBindingAndCompletesNoRequest) {
  RecordingSession session;
  // Declared after the session it uses, so it is destroyed first. The same order puts the request
  // before the agent.
  SNMPRemoteAgent agent("127.0.0.1", "public", responder_->Port(), &session);
  responder_->SetFault(ResponderFault::kDrop);
  SNMPRemoteAgentGetRequest request{SNMPObject("1.3.6.1.2.1.1.5.0")};
  request.Execute(&agent);

  snmpber::Message trap;
  trap.version = 1;
  trap.community = "public";
  trap.pduType = kSnmpPduTrap;
  trap.requestId = request.RequestId();  // even the pending request's id completes nothing
  snmpber::Value ticks;
  ticks.syntax = kSnmpSyntaxTimeTicks;
  ticks.uNumber = 105;
  snmpber::Value text;
  text.syntax = kSnmpSyntaxOctetString;
  text.octets = {'j', 'a', 'm'};
  // Two bindings in one message must give two calls of OnVariable, in this order.
  trap.bindings = {{{1, 3, 6, 1, 2, 1, 1, 3, 0}, ticks}, {{1, 3, 6, 1, 2, 1, 43, 18, 1, 1, 8, 1, 1}, text}};
  // Both messages carry the same community, request id and bindings. They differ in version, PDU
  // type and the enterprise field.
  snmpber::Message v1 = trap;  // a v1 TRAP is not taken
  v1.version = 0;
  v1.pduType = kSnmpPduV1Trap;
  v1.enterprise = {1, 3, 6, 1, 4, 1, 11};

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The trap goes to the session's own port and not to the responder. Address and port must be in
  // network byte order.
  to.sin_port = htons(SnmpGetSessionPort(session.Handle()));
  for (const snmpber::Message* m : {&v1, &trap}) {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(snmpber::EncodeMessage(*m, bytes));
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
  {
    std::unique_lock<std::mutex> lock(session.mutex);
    // The condition is tested under the lock before waiting, so a notification that came before
    // this line is not missed. The wait ends as soon as two texts are there.
    ASSERT_TRUE(session.cv.wait_for(lock, std::chrono::seconds(5), [&] { return session.seen.size() >= 2; }));
    EXPECT_EQ(session.seen, (std::vector<std::string>{"1.3.6.1.2.1.1.3.0 = 0,0:0:1.05",
                                                      "1.3.6.1.2.1.43.18.1.1.8.1.1 = jam"}));
  }
  // The trap carried this request's id, yet the request still waits for a real response.
  EXPECT_EQ(request.State(), Pending);
  request.Cancel();
}

// Sends the trace into a pipe and reads it back after the exchanges. Nothing empties the pipe
// meanwhile, so the output has to stay below the capacity of a pipe, or the writer would block.
TEST_F(Exchange, TraceLinesDescribeBothDirectionsWithoutTheCommunity) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  ConsoleTrace::Instance().Attach(pipeFds[1]);
  ConsoleTrace::Instance().SetEnabled(true);
  auto agent = Agent();
  SNMPRemoteAgentGetRequest request{SNMPObject("1.3.6.1.2.1.1.5.0")};
  request.Execute(agent.get());
  // Taken before Wait, since the id reads 0 once the request has ended.
  int32_t id = request.RequestId();
  request.Wait(5000);
  responder_->SetFault(ResponderFault::kDrop);
  SNMPRemoteAgentGetRequest lost{SNMPObject("1.3.6.1.2.1.1.5.0")};
  lost.Execute(agent.get());
  int32_t lostId = lost.RequestId();
  lost.Wait(20);
  // Tracing is switched off and detached before the write end is closed, so no line goes to a
  // closed descriptor. The close itself is needed for the loop below: read returns 0 only when no
  // write end is open.
  ConsoleTrace::Instance().SetEnabled(false);
  ConsoleTrace::Instance().Attach(-1);
  close(pipeFds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(pipeFds[0]);
  std::string ids = std::to_string(id);
  // The sent GET is traced with the OID alone, and the response with OID and value. The time-out
  // line gives the id and the 20 ms passed to Wait.
  EXPECT_NE(out.find("tx > 127.0.0.1 GET(" + ids + ", No error, 1.3.6.1.2.1.1.5.0)"), std::string::npos) << out;
  EXPECT_NE(out.find("< 127.0.0.1 RESPONSE(" + ids + ", No error, 1.3.6.1.2.1.1.5.0 = PRN1)"), std::string::npos)
      << out;
  EXPECT_NE(out.find("rx < timeout(" + std::to_string(lostId) + ", 20)"), std::string::npos) << out;
  // The community stands in every message sent here, so its absence from the whole output shows
  // that the trace leaves it out.
  EXPECT_EQ(out.find("public"), std::string::npos) << out;
}

TEST_F(Exchange, DescribePduWritesQuestionMarksOutsideTheTables) {
  SNMPSession session;
  SnmpOidDesc oid;
  ASSERT_EQ(SnmpStrToOid("1.3.6.1.2.1.1.5.0", &oid), kSnmpSuccess);
  SnmpVblHandle list = SnmpCreateVbl(session.Handle(), &oid, nullptr);
  // The list is still described correctly after this, so it does not lean on the descriptor's
  // memory.
  SnmpFreeDescriptor(kSnmpSyntaxOid, &oid);
  ASSERT_NE(list, 0u);
  // Type 170 and status 42 are outside the tables and both become "?". An unknown type is written
  // with its values, while GETNEXT below shows OIDs only, and list handle 0 gives an empty binding
  // part. The last argument chooses the arrow: true gives ">", false gives "<".
  EXPECT_EQ(DescribePdu(list, 0, 0, 170, 7, 42, true), "> ?(7, ?, 1.3.6.1.2.1.1.5.0 = null)");
  EXPECT_EQ(DescribePdu(list, 0, 0, kSnmpPduGetNext, 8, 2, false), "< GETNEXT(8, No such name, 1.3.6.1.2.1.1.5.0)");
  EXPECT_EQ(DescribePdu(0, 0, 0, kSnmpPduResponse, 9, 0, false), "< RESPONSE(9, No error, )");
  // The list is freed while the session it was created in still exists.
  SnmpFreeVbl(list);
}

TEST_F(Exchange, ManyExchangesLeaveThreadAndDescriptorCountsAsTheyWere) {
  {  // one exchange first, so that everything started once is already there
    auto agent = Agent();
    SNMPRemoteAgentGetRequest request{SNMPObject("1.3.6.1.2.1.1.5.0")};
    request.Execute(agent.get());
    request.Wait(5000);
  }
  // Each pass below creates and destroys an agent with its own session. Anything left over per
  // pass would add up to 10000, far from the counts taken here.
  size_t threads = CountEntries("/proc/self/task");
  size_t fds = CountEntries("/proc/self/fd");
  int done = 0;
  for (int i = 0; i < 10000; ++i) {
    auto agent = Agent();
    SNMPRemoteAgentGetRequest request{SNMPObject("1.3.6.1.2.1.1.5.0")};
    request.Execute(agent.get());
    request.Wait(5000);
    // Successes are counted instead of checked one by one, so a broken exchange gives one failure
    // and not thousands.
    if (request.State() == Done && request.results.size() == 1) ++done;
  }
  EXPECT_EQ(done, 10000);
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  // Zero sessions in the whole manager, so this also relies on no other test leaving one behind.
  EXPECT_EQ(SNMPManager::Instance().SessionCount(), 0u);
}

// Runs eight threads with 200 exchanges each. The odd ones use a responder that answers after 2 ms
// and also wait 2 ms, so reply and time-out compete; the even ones have ample time. Either outcome
// of the race is fine as long as the request is wholly done or wholly timed out.
TEST_F(Exchange, ParallelExchangesAndRepliesRacingTheirTimeOut) {
  SnmprecResponder slow(ParseSnmprecText(kRecording));
  ASSERT_TRUE(slow.Start("127.0.0.1", 0));
  slow.SetFault(ResponderFault::kDelay, 2);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because all threads are joined before those locals end.
    threads.emplace_back([&, t] {
      bool racing = t % 2 == 1;
      SNMPRemoteAgent agent("127.0.0.1", "public", racing ? slow.Port() : responder_->Port());
      for (int i = 0; i < 200; ++i) {
        SNMPRemoteAgentGetRequest request{SNMPObject("1.3.6.1.2.1.1.5.0")};
        request.Execute(&agent);
        request.Wait(racing ? 2 : 5000);
        // The state is read once, so both branches below judge the same value. A racing request
        // that is TimedOut but has a result counts as wrong, and so does a time-out on an even
        // thread.
        RequestState s = request.State();
        bool ok = s == Done ? request.results.size() == 1 && request.results[0]->ValueText() == "PRN1"
                            : racing && s == TimedOut && request.results.empty();
        if (!ok) wrong++;
      }
      if (agent.RequestCount() != 0) wrong++;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Exchange, ThreadsSharingOneSessionAllGetTheirReplies) {
  // One waiting thread reads the session's replies for all of them; the others wait for it.
  SNMPSession session;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      SNMPRemoteAgent agent("127.0.0.1", "public", responder_->Port(), &session);
      for (int i = 0; i < 200; ++i) {
        SNMPRemoteAgentGetRequest request{SNMPObject("1.3.6.1.2.1.1.5.0")};
        request.Execute(&agent);
        request.Wait(5000);
        if (request.State() != Done || request.results.size() != 1 || request.results[0]->ValueText() != "PRN1") {
          wrong++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Exchange, DestroyingTheSessionOrTheAgentEndsAWaitOnAnotherThread) {
  responder_->SetFault(ResponderFault::kDrop);
  // The first round destroys the session under the agent, the second the agent while its session
  // lives on. Both must end the wait with Cancelled.
  for (bool destroySession : {true, false}) {
    auto session = std::make_unique<SNMPSession>();
    auto agent = std::make_unique<SNMPRemoteAgent>("127.0.0.1", "public", responder_->Port(), session.get());
    SNMPRemoteAgentGetRequest request{SNMPObject("1.3.6.1.2.1.1.5.0")};
    uint64_t received = responder_->Received();
    request.Execute(agent.get());
    std::promise<void> waited;
    std::thread waiter([&] {
      // 60 seconds is far above the 5 second limits below, so a wait that ends in time was ended
      // by the destruction and not by its own time-out.
      request.Wait(60000);
      waited.set_value();
    });
    // Mostly the waiter is reading the session by now; either way its wait must end.
    EXPECT_TRUE(responder_->WaitForReceived(received + 1, std::chrono::seconds(5)));
    // Destruction runs on a thread of its own, so it can be timed together with the waiter:
    // neither may be held up by the other.
    auto destroyed = std::async(std::launch::async, [&] {
      if (destroySession) {
        session.reset();
      } else {
        agent.reset();
      }
    });
    EXPECT_EQ(waited.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready) << destroySession;
    EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(5)), std::future_status::ready) << destroySession;
    // The task resets one of the two pointers, so it must be finished before agent.reset() below
    // touches the same object. The join likewise comes before the state is read.
    destroyed.wait();
    waiter.join();
    EXPECT_EQ(request.State(), Cancelled) << destroySession;
    // In the second round the pointer is already empty and this does nothing.
    agent.reset();
  }
}

TEST(SNMPManager, StartupTwiceStartsOnce) {
  SNMPManager& m = SNMPManager::Instance();
  m.Startup();
  // Starts are not counted: after two of them a single Cleanup is enough to stop the engine.
  m.Startup();
  EXPECT_TRUE(m.IsStarted());
  // Cleanup deletes a session nobody deleted, then stops the engine; a later start works again.
  new SNMPSession();
  // Exactly one, so no session of an earlier test may still be alive here.
  EXPECT_EQ(m.SessionCount(), 1u);
  m.Cleanup();
  EXPECT_FALSE(m.IsStarted());
  EXPECT_EQ(m.SessionCount(), 0u);
  try {
    SNMPSession session;
    ADD_FAILURE() << "session without a started engine";
  } catch (const SNMPErrorException& e) {
    EXPECT_EQ(e.Message(), "Could not create WinSNMP session");
    EXPECT_EQ(e.Code(), kSnmpErrNotInitialized);
  }
  try {
    SNMPRemoteAgent agent("127.0.0.1", "public");
    ADD_FAILURE() << "agent without a started engine";
  } catch (const SNMPErrorException& e) {
    EXPECT_EQ(e.Message(), "Could not create WinSNMP session");
    // The agent reports its own code 99 and keeps the session's exception as the cause. FullText
    // adds that cause on a new line, indented by four spaces, with its code 102.
    EXPECT_EQ(e.Code(), 99);
    ASSERT_NE(e.Cause(), nullptr);
    EXPECT_NE(e.FullText().find("\n    error SNMP102: Could not create WinSNMP session."), std::string::npos)
        << e.FullText();
  }
  // The manager is shared by the whole process, so it is left started again.
  m.Startup();
  EXPECT_TRUE(m.IsStarted());
}

}  // namespace
