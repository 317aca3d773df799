/*
 * Represents one remote SNMP agent: it resolves the host to a library entity, turns the community
 * name into a context and sends requests to it. It uses a given session or creates and owns one.
 * Sent requests are listed by id, so that the session can find the one a reply belongs to. That
 * list is guarded by the session's dispatch mutex, which the session also holds while it delivers
 * a message.
 */
#include "common/include/snmp/SNMPRemoteAgent.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>
#include <vector>

#include "common/include/snmp/SNMPException.h"
#include "common/include/snmp/SNMPRequest.h"
#include "common/include/snmp/SNMPSession.h"
#include "log/console_trace.h"

namespace {

// The first IPv4 address of a host name, in dotted decimal; empty when it does not resolve.
std::string ResolveIpv4(const std::string& host) {
  // Limits the lookup to IPv4 datagram addresses, so that each address is not returned once per
  // socket type.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return std::string();
  std::string text;
  for (addrinfo* a = result; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
    char buffer[INET_ADDRSTRLEN] = "";
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, buffer, sizeof buffer) != nullptr) {
      text = buffer;
      break;
    }
  }
  ::freeaddrinfo(result);
  return text;
}

}  // namespace

SNMPRemoteAgent::SNMPRemoteAgent(std::string hostName, std::string communityName, uint32_t agentPort,
                                 SNMPSession* givenSession)
    : host(std::move(hostName)), community(std::move(communityName)), port(agentPort), session(givenSession) {
  if (session == nullptr) {
    try {
      session = new SNMPSession();
    } catch (const SNMPException& e) {
      SNMP_RAISE_CAUSED("Could not create WinSNMP session", kSnmpCodeOutside, e.Clone());
    }
    ownsSession = true;
  }
  // From here on a session the agent created is deleted before anything is raised; the code is read
  // first, while the session still exists.
  auto fail = [&](const char* message, int32_t code) {
    if (ownsSession) {
      delete session;
      session = nullptr;
      ownsSession = false;
    }
    // The location is that of this line for all failures below; the message tells them apart.
    SnmpRaise(SNMPErrorException(message, code, SnmpRaiseLocation(__FILE__, __LINE__)));
  };
  SnmpSessionHandle h = session->Handle();
  if (h == 0) fail("Invalid session", SnmpGetLastError(0));

  // The host is first tried as it stands; only if the library refuses it is the name resolved and
  // the address tried instead.
  entity = SnmpStrToEntity(h, host.c_str());
  if (entity == 0) {
    std::string address = ResolveIpv4(host);
    if (address.empty()) fail("Could not get host by name", kSnmpCodeOutside);
    entity = SnmpStrToEntity(h, address.c_str());
    if (entity == 0) fail("Could not convert remote agent address to entity", SnmpGetLastError(h));
  }
  if (port != 0 && SnmpSetPort(entity, port) != kSnmpSuccess) {
    // The code is read before SnmpFreeEntity, since a further library call may replace the last
    // error.
    int32_t code = SnmpGetLastError(h);
    SnmpFreeEntity(entity);
    entity = 0;
    fail("Could not set remote agent port", code);
  }
  SnmpOctetDesc octets;
  octets.len = static_cast<uint32_t>(community.size());
  // Points into the community string without copying, so the string must not change during the
  // call.
  octets.ptr = reinterpret_cast<uint8_t*>(community.data());
  context = SnmpStrToContext(h, &octets);
  if (context == 0) {
    int32_t code = SnmpGetLastError(h);
    SnmpFreeEntity(entity);
    entity = 0;
    fail("Could not convert community name to context", code);
  }
  // Registered only when entity and context both exist, so a constructor that raised for lack of
  // them leaves no entry behind in the session.
  session->AddAgent(context, this);
  initialized = true;
}

SNMPRemoteAgent::~SNMPRemoteAgent() {
  if (session != nullptr) {
    // Keeps message delivery out while the requests are cut loose. The mutex is recursive because
    // RemoveAgent locks it again, and it is let go before the session that contains it is deleted.
    std::lock_guard<std::recursive_mutex> lock(session->DispatchMutex());
    for (auto& [id, request] : requests) {
      SnmpCancelMsg(session->Handle(), id);
      request->AgentGone();
    }
    requests.clear();
    if (initialized) {
      session->RemoveAgent(context);
      ReleaseHandles();
    }
  }
  if (ownsSession) delete session;
  session = nullptr;
}

void SNMPRemoteAgent::ReleaseHandles() {
  if (context) SnmpFreeContext(context);
  if (entity) SnmpFreeEntity(entity);
  context = 0;
  entity = 0;
  initialized = false;
}

// Called by the session as it closes. Ownership is given up here, because the session is already
// closing and the agent's destructor must not delete it again.
void SNMPRemoteAgent::DetachFromSession() {
  // The session holds its dispatch lock.
  for (auto& [id, request] : requests) {
    SnmpCancelMsg(session->Handle(), id);
    request->AgentGone();
  }
  requests.clear();
  ReleaseHandles();
  session = nullptr;
  ownsSession = false;
}

std::string SNMPRemoteAgent::Describe() const {
  std::string text = "Remote Agent " + host;
  if (port != 0) text += ":" + std::to_string(port);
  text += " " + community;
  return text;
}

void SNMPRemoteAgent::Send(SNMPRequest& request) {
  if (!initialized || session == nullptr) {
    // Ends the request before raising, so that it is not left pending with nothing on its way.
    request.Complete(kSnmpCodeGeneric, true);
    SNMP_RAISE("Not initialized", kSnmpCodeOutside);
  }
  SnmpPduHandle pdu = request.Pdu();
  {
    // Entered before the message leaves, so that a reply never arrives unregistered.
    std::lock_guard<std::recursive_mutex> lock(session->DispatchMutex());
    requests[request.RequestId()] = &request;
  }
  ConsoleTrace& trace = ConsoleTrace::Instance();
  if (trace.IsEnabled()) {
    int32_t type = 0, id = 0, errorStatus = 0;
    SnmpVblHandle list = 0;
    if (SnmpGetPduData(pdu, &type, &id, &errorStatus, nullptr, &list) == kSnmpSuccess) {
      std::string line = "tx " + DescribePdu(list, entity, 0, type, id, errorStatus, true);
      trace.Write(line.c_str());
      SnmpFreeVbl(list);
    }
  }
  if (SnmpSendMsg(session->Handle(), 0, entity, context, pdu) != kSnmpSuccess) {
    // A failed send raises nothing here: the request becomes Failed and its event is set, so Wait
    // returns without waiting and takes the request off the list.
    request.Complete(kSnmpCodeGeneric, true);
  }
}

// Takes no lock itself; Unregister and the session's OnMessage call it with the dispatch mutex
// held.
SNMPRequest* SNMPRemoteAgent::FindRequest(int32_t id) const {
  auto it = requests.find(id);
  return it == requests.end() ? nullptr : it->second;
}

void SNMPRemoteAgent::RemoveRequest(int32_t id) { requests.erase(id); }

size_t SNMPRemoteAgent::RequestCount() const {
  // Once detached there is no session left to supply the mutex.
  if (session == nullptr) return requests.size();
  std::lock_guard<std::recursive_mutex> lock(session->DispatchMutex());
  return requests.size();
}
