#pragma once
// One SNMP agent (a printer) addressed by host name or dotted IPv4 address, port and community.
// Construction either succeeds completely or raises and leaves nothing behind. An agent must outlive
// the requests executed on it.
#include <cstdint>
#include <map>
#include <string>

#include "platform/snmp/snmp_engine.h"

class SNMPRequest;
class SNMPSession;

class SNMPRemoteAgent {
 public:
  // port 0 means 161. A null session makes the agent create and own a session of its own.
  SNMPRemoteAgent(std::string host, std::string community, uint32_t port = 0, SNMPSession* session = nullptr);
  virtual ~SNMPRemoteAgent();
  SNMPRemoteAgent(const SNMPRemoteAgent&) = delete;
  SNMPRemoteAgent& operator=(const SNMPRemoteAgent&) = delete;

  // "Remote Agent <host>[:<port>] <community>".
  virtual std::string Describe() const;

  // Sends a request built by SNMPRequest::Execute. Raises "Not initialized" (99).
  void Send(SNMPRequest& request);
  // Request table; the caller holds the session's DispatchMutex() or accepts a racing reply.
  SNMPRequest* FindRequest(int32_t id) const;
  void RemoveRequest(int32_t id);
  size_t RequestCount() const;

  const std::string& Host() const { return host; }
  const std::string& Community() const { return community; }
  uint32_t Port() const { return port; }
  bool IsInitialized() const { return initialized; }
  SNMPSession* Session() const { return session; }
  SnmpEntityHandle Entity() const { return entity; }
  SnmpContextHandle Context() const { return context; }

 private:
  friend class SNMPSession;
  // Called by a session that is being destroyed while this agent still uses it: cancels the
  // agent's requests and leaves it not initialized, without a session.
  void DetachFromSession();
  void ReleaseHandles();

  std::string host;
  std::string community;
  uint32_t port = 0;
  bool initialized = false;
  bool ownsSession = false;
  SNMPSession* session = nullptr;
  SnmpEntityHandle entity = 0;
  SnmpContextHandle context = 0;
  std::map<int32_t, SNMPRequest*> requests;
};
