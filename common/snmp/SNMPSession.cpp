/*
 * Receives the messages of one SNMP session and passes them on, and writes PDUs as trace lines.
 * The library calls SessionCallback, which leads to OnMessage; there the context selects the agent
 * and the request id selects the request. Replies fill and complete that request, while the
 * variables of traps and informs go to OnVariable. The recursive dispatch mutex guards the agent
 * table and is held for a whole delivery, so agents and requests cannot be detached halfway
 * through one.
 */
#include "common/include/snmp/SNMPSession.h"

#include <vector>

#include "common/include/snmp/SNMPException.h"
#include "common/include/snmp/SNMPManager.h"
#include "common/include/snmp/SNMPObject.h"
#include "common/include/snmp/SNMPRemoteAgent.h"
#include "common/include/snmp/SNMPRequest.h"
#include "log/console_trace.h"

namespace {

constexpr uint32_t kOidTextSize = 1409;
constexpr uint32_t kEntityTextSize = 256;

// Indexed by error status, so the order matters: 0 is "No error", 5 "Generic error" and 18 the
// last entry.
const char* const kErrorStatusTexts[] = {
    "No error",       "Too big",          "No such name",       "Bad value",
    "Read only",      "Generic error",    "No access",          "Wrong type",
    "Wrong length",   "Wrong coding",     "Wrong value",        "No creation",
    "Inconsistent value", "Resource unavailable", "Commit failed", "Undo failed",
    "Authorization error", "Not writable", "Inconsistent name",
};

// Must follow the numeric order of the PDU type constants from get to trap, because PduTypeName
// subtracts the first from the type.
const char* const kPduTypeNames[] = {"GET", "GETNEXT", "RESPONSE", "SET", "V1TRAP", "GETBULK", "INFORM", "TRAP"};

SnmpStatus SessionCallback(SnmpSessionHandle, void*, uint32_t, uintptr_t wParam, intptr_t lParam, void* clientData) {
  // The client data is the session pointer that the constructor gave to SnmpCreateSession.
  static_cast<SNMPSession*>(clientData)->OnMessage(wParam, lParam);
  return kSnmpSuccess;
}

std::string EntityText(SnmpEntityHandle entity) {
  if (entity == 0) return std::string();
  char buffer[kEntityTextSize];
  if (SnmpEntityToStr(entity, sizeof buffer, buffer) != kSnmpSuccess) return std::string();
  return buffer;
}

bool OwnsOctets(int32_t syntax) {
  return syntax == kSnmpSyntaxBitString || syntax == kSnmpSyntaxOctetString || syntax == kSnmpSyntaxIpAddress ||
         syntax == kSnmpSyntaxOpaque || syntax == kSnmpSyntaxNsapAddress;
}

// Frees what SnmpGetVb handed out.
void FreeBinding(SnmpOidDesc& oid, SnmpValueDesc& value) {
  // The OID is always freed; the value only if it holds a pointer, as the numeric syntaxes own no
  // memory.
  SnmpFreeDescriptor(kSnmpSyntaxOid, &oid);
  if (value.syntax == kSnmpSyntaxOid) {
    SnmpFreeDescriptor(kSnmpSyntaxOid, &value.value.oid);
  } else if (OwnsOctets(value.syntax)) {
    SnmpFreeDescriptor(value.syntax, &value.value.string);
  }
}

}  // namespace

const char* ErrorStatusText(int32_t status) {
  if (status < 0 || status >= static_cast<int32_t>(sizeof kErrorStatusTexts / sizeof kErrorStatusTexts[0])) {
    return "?";
  }
  return kErrorStatusTexts[status];
}

const char* PduTypeName(int32_t type) {
  if (type < kSnmpPduGet || type > kSnmpPduTrap) return "?";
  return kPduTypeNames[type - kSnmpPduGet];
}

// The arrow shows the direction. A sent get with id 7 gives "> agent GET(7, No error, names)", and
// a reply gives "receiver < sender RESPONSE(...)". Entities that are 0 or cannot be converted are
// left out with their space.
std::string DescribePdu(SnmpVblHandle list, SnmpEntityHandle firstEntity, SnmpEntityHandle secondEntity,
                        int32_t pduType, int32_t requestId, int32_t errorStatus, bool outgoing) {
  std::string first = EntityText(firstEntity);
  std::string second = EntityText(secondEntity);
  std::string line;
  if (outgoing) {
    line += second;
    if (!second.empty()) line += " ";
    line += ">";
    if (!first.empty()) line += " ";
    line += first;
  } else {
    line += first;
    if (!first.empty()) line += " ";
    line += "<";
    if (!second.empty()) line += " ";
    line += second;
  }
  line += " ";
  line += PduTypeName(pduType);
  line += "(" + std::to_string(requestId) + ", " + ErrorStatusText(errorStatus) + ", ";
  // The get types carry no values worth printing, so only their OIDs are listed.
  bool namesOnly = pduType == kSnmpPduGet || pduType == kSnmpPduGetNext || pduType == kSnmpPduGetBulk;
  uint32_t count = SnmpCountVbl(list);
  // Variable bindings are counted from 1. One that cannot be read ends the list, but the line is
  // still closed and returned.
  for (uint32_t i = 1; i <= count; ++i) {
    SnmpOidDesc oid;
    SnmpValueDesc value;
    if (SnmpGetVb(list, i, &oid, &value) != kSnmpSuccess) break;
    if (i > 1) line += ", ";
    char text[kOidTextSize];
    std::string oidText = SnmpOidToStr(&oid, sizeof text, text) == kSnmpSuccess ? std::string(text) : "?";
    if (namesOnly) {
      line += oidText;
    } else {
      // An OID that cannot be converted must not stop the sending or receiving being traced, so it
      // is shown as "?".
      try {
        SNMPObject object;
        object.SetValue(value);
        object.SetOidFrom(oid);
        line += object.FullText();
      } catch (const SNMPException&) {
        line += oidText + " = ?";
      }
    }
    FreeBinding(oid, value);
  }
  line += ")";
  return line;
}

SNMPSession::SNMPSession() {
  handle = SnmpCreateSession(nullptr, 0, SessionCallback, this);
  if (handle == 0) SNMP_RAISE("Could not create WinSNMP session", SnmpGetLastError(0));
  // Makes the session known to the manager, whose Cleanup deletes it if it is still open by then.
  SNMPManager::Instance().AddSession(handle, this);
}

SNMPSession::~SNMPSession() { Close(); }

// A second call finds the handle 0 and returns. The dispatch mutex is let go before SnmpClose,
// which waits for a running delivery: that delivery needs the same mutex, and holding it here
// would block both.
void SNMPSession::Close() {
  SnmpSessionHandle h;
  std::vector<SNMPRemoteAgent*> left;
  {
    std::lock_guard<std::recursive_mutex> lock(dispatch_);
    h = handle;
    if (h == 0) return;
    for (auto& [context, agent] : agents) left.push_back(agent);
    // Agents that still use this session are owned elsewhere: they are detached, not deleted, so
    // that their owner's delete stays the only one.
    for (SNMPRemoteAgent* agent : left) agent->DetachFromSession();
    agents.clear();
  }
  SNMPManager::Instance().RemoveSession(h);
  // Waits for a message being delivered to this session to finish.
  SnmpClose(h);
  // The handle is cleared only now because a delivery that was still running reads it to fetch its
  // message.
  std::lock_guard<std::recursive_mutex> lock(dispatch_);
  handle = 0;
}

void SNMPSession::OnVariable(SNMPObject&) {}

void SNMPSession::AddAgent(SnmpContextHandle context, SNMPRemoteAgent* agent) {
  std::lock_guard<std::recursive_mutex> lock(dispatch_);
  agents[context] = agent;
}

// An agent's destructor calls this with the mutex already held, which works because it is
// recursive.
void SNMPSession::RemoveAgent(SnmpContextHandle context) {
  std::lock_guard<std::recursive_mutex> lock(dispatch_);
  agents.erase(context);
}

size_t SNMPSession::AgentCount() const {
  std::lock_guard<std::recursive_mutex> lock(dispatch_);
  return agents.size();
}

// A wParam of 0 announces a message, and lParam carries its request id. Each path after a
// successful fetch has to release the message, and if a request was found for a reply it must also
// complete it, or its caller would wait until the time-out.
void SNMPSession::OnMessage(uintptr_t wParam, intptr_t lParam) {
  // Library errors are not messages; time-outs are the waiting request's business.
  if (wParam != 0) return;
  // Held for the whole delivery: the request found here cannot be unregistered (and destroyed) by its
  // caller until its completion is over.
  std::lock_guard<std::recursive_mutex> lock(dispatch_);
  SnmpEntityHandle source = 0, destination = 0;
  SnmpContextHandle context = 0;
  SnmpPduHandle pdu = 0;
  // The entities only name the peers in the trace line; without it they are not made at all.
  ConsoleTrace& trace = ConsoleTrace::Instance();
  const bool traced = trace.IsEnabled();
  SnmpStatus fetched = SnmpRecvMsg(handle, traced ? &source : nullptr, traced ? &destination : nullptr, &context, &pdu);

  SNMPRequest* request = nullptr;
  if (fetched == kSnmpSuccess) {
    // A context that is not in the table leaves the request null, which is no error for traps and
    // informs.
    auto it = agents.find(context);
    if (it != agents.end()) request = it->second->FindRequest(static_cast<int32_t>(lParam));
  }
  // Entities that were not asked for are still 0 and are skipped.
  auto releaseMessage = [&](SnmpVblHandle list) {
    if (source) SnmpFreeEntity(source);
    if (destination) SnmpFreeEntity(destination);
    if (context) SnmpFreeContext(context);
    if (list) SnmpFreeVbl(list);
    if (pdu) SnmpFreePdu(pdu);
  };
  if (fetched != kSnmpSuccess) {
    // Nothing was fetched, so nothing names the agent; no request can be told apart.
    return;
  }

  int32_t type = 0, requestId = 0, errorStatus = 0, errorIndex = 0;
  SnmpVblHandle list = 0;
  if (SnmpGetPduData(pdu, &type, &requestId, &errorStatus, &errorIndex, &list) != kSnmpSuccess) {
    if (request) request->Complete(kSnmpCodeGeneric, true);
    releaseMessage(0);
    return;
  }

  if (traced) {
    std::string line = "rx " + DescribePdu(list, destination, source, type, requestId, errorStatus, false);
    trace.Write(line.c_str());
  }

  if (type == kSnmpPduResponse) {
    if (request == nullptr) {  // late or foreign
      releaseMessage(list);
      return;
    }
  } else if (type == kSnmpPduInform || type == kSnmpPduTrap) {
    // Even if the id happens to equal that of a pending request, a trap or inform must not
    // complete it.
    request = nullptr;
  } else {
    releaseMessage(list);
    return;
  }

  uint32_t count = SnmpCountVbl(list);
  for (uint32_t i = 1; i <= count; ++i) {
    SnmpOidDesc oid;
    SnmpValueDesc value;
    if (SnmpGetVb(list, i, &oid, &value) != kSnmpSuccess) {
      releaseMessage(list);
      // Results added before the unreadable variable stay in the request, but its state becomes
      // Failed.
      if (request) request->Complete(kSnmpCodeGeneric, true);
      return;
    }
    try {
      SNMPObject object;
      object.SetValue(value);
      // Copies the OID, so the binding can be freed below while the object is in use.
      object.SetOidFrom(oid);
      if (request) {
        request->AddResult(object);
      } else {
        OnVariable(object);
      }
    } catch (...) {
      // Nothing may escape onto the notification thread: the message counts as unreadable.
      FreeBinding(oid, value);
      releaseMessage(list);
      if (request) request->Complete(kSnmpCodeGeneric, true);
      return;
    }
    FreeBinding(oid, value);
  }
  releaseMessage(list);
  // Comes after all results are added, so a woken waiter sees the full list. An errorStatus of 0
  // makes the request Done, any other Failed.
  if (request) request->Complete(errorStatus, false);
}
