/*
 * Runs SNMP GET and GETNEXT exchanges and turns the replies into text and numbers for the
 * collection. Each exchange passes through Run, which counts it and hands back its end state and
 * variables. Single and list reads use GET; the column reads build on WalkSubtree, which repeats
 * WalkStep until the subtree ends, a step fails or the step limit is reached. DumpSnmpWalk has its
 * own loop because it is not confined to one subtree. Failures go to lastError, and most are
 * logged too.
 */
#include "common/network_printer/snmp_retrieval.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>

#include "common/include/snmp/SNMPObject.h"
#include "common/include/snmp/SNMPRemoteAgent.h"
#include "common/include/snmp/SNMPRequest.h"
#include "common/network_printer/oid_tables.h"
#include "common/printer/printer_info.h"
#include "log/debug_log.h"
#include "log/viewer_trace.h"
#include "platform/text/utf_convert.h"

namespace {

constexpr char kCommunity[] = "public";
constexpr uint32_t kDumpTimeout = 10000;
constexpr int kDumpLimit = 8000;
constexpr int kListAttempts = 3;
constexpr std::size_t kMarkedTextLimit = 511;

std::atomic<uint64_t> g_requests{0};

// One finished exchange: how it ended and the reply's variables.
struct Exchange {
  RequestState state = Idle;
  std::string statusText;
  std::vector<std::unique_ptr<SNMPObject>> results;
};

Exchange Run(SNMPRemoteAgent& agent, int32_t pduType, const std::string& oid, uint32_t timeout) {
  SNMPObject object(oid);
  std::unique_ptr<SNMPRequest> request;
  if (pduType == kSnmpPduGet) {
    request = std::make_unique<SNMPRemoteAgentGetRequest>(object);
  } else {
    request = std::make_unique<SNMPRemoteAgentGetNextRequest>(object);
  }
  // Counted before the wait, so requests that time out and repeated attempts are included.
  g_requests.fetch_add(1, std::memory_order_relaxed);
  request->ExecuteAndWait(&agent, timeout);
  Exchange exchange;
  exchange.state = request->State();
  exchange.statusText = request->StatusText();
  // Moved out because the request, which holds the results, is destroyed on return.
  exchange.results = std::move(request->results);
  return exchange;
}

bool IsOctetSyntax(int32_t syntax) {
  return syntax == kSnmpSyntaxOctetString || syntax == kSnmpSyntaxBitString || syntax == kSnmpSyntaxOpaque;
}

// The value text with the marked UTF-8 rule: raw octets that start 0xFD 0xE8 carry UTF-8 text after the
// mark; it is passed through UTF-16 so that broken sequences arrive as replacement characters.
std::string MarkedValueText(const SNMPObject& object) {
  if (object.isRaw && IsOctetSyntax(object.syntax) && object.bytes.size() >= 2 && object.bytes[0] == 0xFD &&
      object.bytes[1] == 0xE8) {
    // The limit applies to the bytes after the two-byte mark, so at most 513 bytes of the value
    // are considered.
    const std::size_t length = std::min(object.bytes.size() - 2, kMarkedTextLimit);
    const char* start = reinterpret_cast<const char*>(object.bytes.data() + 2);
    const std::u16string wide = Utf8ToUtf16(start, length);
    return Utf16ToUtf8(wide.data(), wide.size());
  }
  return object.ValueText();
}

// These SNMPv2 exception values stand in a variable of an otherwise successful reply, so the state
// of the exchange does not reveal them.
bool EndsView(const SNMPObject& object) {
  return object.syntax == kSnmpSyntaxNoSuchObject || object.syntax == kSnmpSyntaxNoSuchInstance ||
         object.syntax == kSnmpSyntaxEndOfMibView;
}

bool HasPrefix(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

void ReportWalkFailure(const std::string& address, const std::string& lastError) {
  DebugLog("GetNextSnmpData[%s:%s]\n", address.c_str(), lastError.c_str());
  ViewerTrace(KV_TRACE_SITE(2), "GetNextSnmpData[%s:%s]", address.c_str(), lastError.c_str());
}

enum class StepResult { Value, End, Failed };

// One GETNEXT step of a subtree walk: on Value, `current` has moved to the returned OID and `value` holds
// its text.
StepResult WalkStep(SNMPRemoteAgent& agent, std::string& lastError, const std::string& address,
                    const std::string& subtree, std::string& current, std::string& value, uint32_t timeout) {
  Exchange exchange = Run(agent, kSnmpPduGetNext, current, timeout);
  if (exchange.state == TimedOut) {
    lastError = "timeout";
    ReportWalkFailure(address, lastError);
    return StepResult::Failed;
  }
  // Failed states are sorted out first; after this, an empty reply, an OID outside the subtree or
  // an end marker is the normal end of the walk, not an error.
  if (exchange.state != Done) {
    lastError = exchange.statusText;
    ReportWalkFailure(address, lastError);
    return StepResult::Failed;
  }
  if (exchange.results.empty()) return StepResult::End;
  const SNMPObject& first = *exchange.results.front();
  std::string oid = first.OidText();
  if (!HasPrefix(oid, subtree)) return StepResult::End;
  if (EndsView(first)) return StepResult::End;
  if (CompareOidText(oid, current) <= 0) {
    // An agent that answers the same or an earlier OID would keep the walk running for ever.
    DebugLog("GetNextSnmpData[%s:OID not increasing %s after %s]\n", address.c_str(), oid.c_str(), current.c_str());
    return StepResult::End;
  }
  // Moved only after the comparison above, since the next GETNEXT continues from this OID.
  current = std::move(oid);
  value = first.ValueText();
  return StepResult::Value;
}

// Parses the next dotted component; false at the end or at a part that is not a number.
bool NextArc(const std::string& text, std::size_t& pos, uint64_t& arc) {
  if (pos >= text.size()) return false;
  // Skips one separator, which also makes a leading dot harmless: ".1.3" compares equal to "1.3".
  if (text[pos] == '.') ++pos;
  std::size_t start = pos;
  arc = 0;
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
    // The cap leaves room for the next step: a sixteenth of the range times ten plus a digit still
    // fits in 64 bits. Components beyond the cap therefore compare as equal.
    arc = std::min<uint64_t>(arc * 10 + static_cast<uint64_t>(text[pos] - '0'), UINT64_MAX / 16);
    ++pos;
  }
  return pos > start;
}

}  // namespace

// Compares component by component as numbers, because text order would put "1.3.10" before "1.3.9"
// and make a correct walk look as if it went backwards.
int CompareOidText(const std::string& a, const std::string& b) {
  std::size_t pa = 0;
  std::size_t pb = 0;
  for (;;) {
    uint64_t x = 0;
    uint64_t y = 0;
    const bool hasA = NextArc(a, pa, x);
    const bool hasB = NextArc(b, pb, y);
    // When one OID runs out first it is the smaller, so a subtree's root sorts before everything
    // below it. Both ending together means equal.
    if (!hasA || !hasB) return hasA ? 1 : (hasB ? -1 : 0);
    if (x != y) return x < y ? -1 : 1;
  }
}

// Reads a leading number and ignores what follows: "12 pages" gives 12, "-5" gives -5, and a text
// without leading digits gives 0.
int32_t TextNumber(const std::string& text) {
  std::size_t pos = 0;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) {
    negative = text[pos] == '-';
    ++pos;
  }
  int64_t value = 0;
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
    // The cap is one above INT32_MAX so that "-2147483648" can still be reached after negation;
    // the final clamp brings a positive value back to 2147483647. Capping at each digit also keeps
    // long digit strings from overflowing.
    value = std::min<int64_t>(value * 10 + (text[pos] - '0'), int64_t{INT32_MAX} + 1);
    ++pos;
  }
  if (negative) value = -value;
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

int32_t PositivePart(const std::string& text) {
  // A reading such as -2 becomes 0, so it cannot reduce a sum of counters.
  const int32_t number = TextNumber(text);
  return number > 0 ? number : 0;
}

uint64_t SnmpRequestsSent() { return g_requests.load(std::memory_order_relaxed); }

bool GetSnmpData(std::string& lastError, const std::string& address, const std::string& oid, std::string& value,
                 uint32_t timeout) {
  SNMPRemoteAgent agent(address, kCommunity, 0, nullptr);
  Exchange exchange = Run(agent, kSnmpPduGet, oid, timeout);
  if (exchange.state != Done) {
    // On failure value is left as the caller passed it; only lastError changes.
    lastError = exchange.state == TimedOut ? std::string("timeout") : exchange.statusText;
    DebugLog("request fail %s\n", lastError.c_str());
    ViewerTrace(KV_TRACE_SITE(2), "request fail %s", lastError.c_str());
    return false;
  }
  // If the reply holds several variables, the last one is kept.
  for (const auto& result : exchange.results) value = MarkedValueText(*result);
  return true;
}

std::size_t GetSnmpDatas(const std::vector<std::string>& oids, const std::string& address, std::string& lastError,
                         std::size_t count, std::vector<std::string>& values, uint32_t timeout) {
  SNMPRemoteAgent agent(address, kCommunity, 0, nullptr);
  count = std::min(count, oids.size());
  // Each OID gets its own request, so one that fails does not cost the others their values.
  for (std::size_t i = 0; i < count; ++i) {
    Exchange exchange;
    // Retries multiply the wait: with a time-out of 5000 ms, one silent OID takes 15 seconds and
    // six of them 90.
    for (int attempt = 0; attempt < kListAttempts; ++attempt) {
      exchange = Run(agent, kSnmpPduGet, oids[i], timeout);
      if (exchange.state == Done) break;
      if (exchange.state == TimedOut) {
        lastError = "timeout[";
        DebugLog("GetSnmpDatas err [%s:%s%d]\n", address.c_str(), lastError.c_str(), attempt);
        ViewerTrace(KV_TRACE_SITE(2), "GetSnmpDatas err [%s:%s%d]", address.c_str(), lastError.c_str(), attempt);
      } else {
        lastError = exchange.statusText;
      }
    }
    if (exchange.state != Done) {
      // A timed-out request's status reads "No error"; the reason given is the time-out instead.
      lastError = exchange.state == TimedOut ? std::string("timeout") : exchange.statusText;
      DebugLog("GetSnmpDatas err [%s:%s]\n", address.c_str(), lastError.c_str());
      ViewerTrace(KV_TRACE_SITE(2), "GetSnmpDatas err [%s:%s]", address.c_str(), lastError.c_str());
      // The empty text holds the failed OID's place, so callers can go on addressing values by
      // position.
      values.emplace_back();
      continue;
    }
    for (const auto& result : exchange.results) values.push_back(MarkedValueText(*result));
  }
  // Counts everything in the vector, including the empty placeholders and whatever the caller had
  // left in it.
  return values.size();
}

namespace {

// Walks the subtree from its root for at most maxSteps values, handing each value's OID and text to
// take; false when a step failed.
template <typename Take>
bool WalkSubtree(std::string& lastError, const std::string& address, const std::string& subtree,
                 std::size_t maxSteps, uint32_t timeout, Take take) {
  SNMPRemoteAgent agent(address, kCommunity, 0, nullptr);
  // Starting at the root itself works because GETNEXT returns the first OID after the one given.
  std::string current = subtree;
  for (std::size_t step = 0; step < maxSteps; ++step) {
    std::string value;
    switch (WalkStep(agent, lastError, address, subtree, current, value, timeout)) {
      case StepResult::Failed:
        return false;
      case StepResult::End:
        // Reaching the end is success, even if take was never called; so is using up maxSteps.
        return true;
      case StepResult::Value:
        // The value is passed as a modifiable variable, which lets a taker move the text out
        // instead of copying it.
        take(current, value);
        break;
    }
  }
  return true;
}

}  // namespace

bool GetNextSnmpData(std::string& lastError, const std::string& address, const std::string& subtree, bool singleStep,
                     std::vector<std::string>& values, uint32_t timeout) {
  const std::size_t maxSteps = singleStep ? 1 : std::numeric_limits<std::size_t>::max();
  // Values are appended, so those read before a failed step remain in the list and callers reusing
  // a vector must clear it.
  return WalkSubtree(lastError, address, subtree, maxSteps, timeout,
                     [&](const std::string&, std::string& value) { values.push_back(std::move(value)); });
}

bool GetNextSnmpRecords(std::string& lastError, const std::string& address, const std::string& subtree,
                        std::size_t maxSteps, std::vector<SnmpWalkItem>& items, uint32_t timeout) {
  items.clear();
  return WalkSubtree(lastError, address, subtree, maxSteps, timeout,
                     [&](const std::string& oid, const std::string& value) {
                       SnmpWalkItem& item = items.emplace_back();
                       CopyField(item.oid, oid);
                       CopyField(item.value, value);
                     });
}

bool SumSnmpColumn(int32_t& target, std::string& lastError, const std::string& address, const std::string& subtree,
                   uint32_t timeout) {
  // Set to 0 before the walk, so a failure leaves 0 and not an older sum.
  target = 0;
  std::vector<std::string> values;
  if (!GetNextSnmpData(lastError, address, subtree, false, values, timeout)) return false;
  int64_t sum = 0;
  for (const auto& value : values) sum += TextNumber(value);
  // The 64-bit sum is brought into range: two values of 2000000000 are stored as 2147483647.
  target = static_cast<int32_t>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
  return true;
}

std::size_t DumpSnmpWalk(const std::string& address, std::string& text) {
  text.clear();
  SNMPRemoteAgent agent(address, kCommunity, 0, nullptr);
  std::string current = kSystemGroupOid;
  // Starts at 1 and the walk stops at 8000, so the dump holds at most 7999 values.
  int counter = 1;
  bool ended = false;
  while (!ended && counter < kDumpLimit) {
    Exchange exchange = Run(agent, kSnmpPduGetNext, current, kDumpTimeout);
    // A reply without variables ends the dump whatever the state of the exchange; the text
    // gathered so far is kept.
    if (exchange.results.empty()) break;
    for (const auto& result : exchange.results) {
      std::string oid = result->OidText();
      if (result->SyntaxClass() == 11) {
        ended = true;
        break;
      }
      if (CompareOidText(oid, current) <= 0) {
        // A looping agent must not hold the walk for 8000 answers.
        DebugLog("DumpSnmpWalk[%s:OID not increasing %s after %s]\n", address.c_str(), oid.c_str(), current.c_str());
        ended = true;
        break;
      }
      current = std::move(oid);
      std::string value = result->ValueText();
      // Line breaks inside a value become spaces, so each value takes exactly one line of the
      // dump.
      std::replace(value.begin(), value.end(), '\n', ' ');
      std::replace(value.begin(), value.end(), '\r', ' ');
      text += value;
      text += '\n';
      ++counter;
      if (counter >= kDumpLimit) break;
    }
  }
  std::replace(text.begin(), text.end(), '\t', ' ');
  return text.size();
}
