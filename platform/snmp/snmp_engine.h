#pragma once
// Our SNMPv1 manager engine: the handle-based operations the SNMP class library is written against.
//
// Handles (session, entity, context, PDU, variable-binding list) are non-zero 32-bit numbers issued by
// the engine; 0 is never valid and is what a failed call returns. Calls returning SnmpStatus give
// kSnmpSuccess (1) or kSnmpFailure (0); after a failure SnmpGetLastError tells why.
//
// Threads: every call may be made from any thread. One process-wide notification thread (started by
// SnmpStartup, ended by SnmpCleanup) reads every session's UDP socket and calls the session's callback,
// once per accepted message, with lParam = the message's request id; while a thread waits in
// SnmpPumpSession, that thread reads the session's socket instead and the callback runs on it. The
// notification thread reads a new session's socket from its first send by a thread that does not hold
// it, and again after a pump that left no request awaiting its reply from the next such send: a trap
// or inform arriving before then waits till then. A response is accepted only when it comes from the
// address and port its request was sent to and carries that request's id and community; everything
// else is dropped and counted (SnmpGetEngineStats). SnmpClose waits for a callback of that session that is running on another
// thread to return and ends a pump of it (unless it is called from that callback), so no callback runs
// for a closed session.
#include <cstddef>
#include <cstdint>

using SnmpStatus = int32_t;
inline constexpr SnmpStatus kSnmpSuccess = 1;
inline constexpr SnmpStatus kSnmpFailure = 0;

using SnmpSessionHandle = uint32_t;
using SnmpEntityHandle = uint32_t;
using SnmpContextHandle = uint32_t;
using SnmpPduHandle = uint32_t;
using SnmpVblHandle = uint32_t;

// Value syntaxes, numbered as their BER tags.
inline constexpr int32_t kSnmpSyntaxInteger = 2;
inline constexpr int32_t kSnmpSyntaxBitString = 3;
inline constexpr int32_t kSnmpSyntaxOctetString = 4;
inline constexpr int32_t kSnmpSyntaxNull = 5;
inline constexpr int32_t kSnmpSyntaxOid = 6;
inline constexpr int32_t kSnmpSyntaxIpAddress = 64;
inline constexpr int32_t kSnmpSyntaxCounter32 = 65;
inline constexpr int32_t kSnmpSyntaxGauge32 = 66;
inline constexpr int32_t kSnmpSyntaxTimeTicks = 67;
inline constexpr int32_t kSnmpSyntaxOpaque = 68;
inline constexpr int32_t kSnmpSyntaxNsapAddress = 69;
inline constexpr int32_t kSnmpSyntaxCounter64 = 70;
inline constexpr int32_t kSnmpSyntaxUInteger32 = 71;
inline constexpr int32_t kSnmpSyntaxNoSuchObject = 128;
inline constexpr int32_t kSnmpSyntaxNoSuchInstance = 129;
inline constexpr int32_t kSnmpSyntaxEndOfMibView = 130;

// PDU types, numbered as their BER tags.
inline constexpr int32_t kSnmpPduGet = 160;
inline constexpr int32_t kSnmpPduGetNext = 161;
inline constexpr int32_t kSnmpPduResponse = 162;
inline constexpr int32_t kSnmpPduSet = 163;
inline constexpr int32_t kSnmpPduV1Trap = 164;
inline constexpr int32_t kSnmpPduGetBulk = 165;
inline constexpr int32_t kSnmpPduInform = 166;
inline constexpr int32_t kSnmpPduTrap = 167;

// Codes of SnmpGetLastError. They start at 101 so that they never read like the class library's own
// codes (5 and 99).
inline constexpr int32_t kSnmpErrNone = 0;
inline constexpr int32_t kSnmpErrAlloc = 101;
inline constexpr int32_t kSnmpErrNotInitialized = 102;
inline constexpr int32_t kSnmpErrSessionInvalid = 103;
inline constexpr int32_t kSnmpErrEntityInvalid = 104;
inline constexpr int32_t kSnmpErrContextInvalid = 105;
inline constexpr int32_t kSnmpErrPduInvalid = 106;
inline constexpr int32_t kSnmpErrVblInvalid = 107;
inline constexpr int32_t kSnmpErrIndexInvalid = 108;
inline constexpr int32_t kSnmpErrSyntaxInvalid = 109;
inline constexpr int32_t kSnmpErrOidInvalid = 110;
inline constexpr int32_t kSnmpErrNoMessage = 111;
inline constexpr int32_t kSnmpErrTransport = 112;
inline constexpr int32_t kSnmpErrTooBig = 113;
inline constexpr int32_t kSnmpErrParameterInvalid = 114;
inline constexpr int32_t kSnmpErrOutputTruncated = 115;
inline constexpr int32_t kSnmpErrModeInvalid = 116;
inline constexpr int32_t kSnmpErrRequestUnknown = 117;
inline constexpr int32_t kSnmpErrBusy = 118;
inline constexpr int32_t kSnmpErrInterrupted = 119;

// Most sub-identifiers an OID may have (RFC 2578).
inline constexpr uint32_t kSnmpMaxOidLength = 128;

// Descriptors handed out by the engine own their arrays; release them with SnmpFreeDescriptor.
struct SnmpOidDesc {
  uint32_t len = 0;
  uint32_t* ptr = nullptr;
};

struct SnmpOctetDesc {
  uint32_t len = 0;
  uint8_t* ptr = nullptr;
};

struct SnmpCounter64 {
  uint32_t hipart = 0;
  uint32_t lopart = 0;
};

struct SnmpValueDesc {
  int32_t syntax = kSnmpSyntaxNull;
  union {
    int32_t sNumber;    // INTEGER
    uint32_t uNumber;   // Counter32, Gauge32, TimeTicks, UInteger32
    SnmpCounter64 hNumber;
    SnmpOctetDesc string;  // OCTET STRING, BIT STRING, Opaque, IpAddress, NsapAddress
    SnmpOidDesc oid;
  } value;
  SnmpValueDesc() : value{} {}
};

// Called on the notification thread. wParam is 0 for a message to fetch with SnmpRecvMsg; lParam is
// its request id. The return value is ignored.
using SnmpCallback = SnmpStatus (*)(SnmpSessionHandle session, void* window, uint32_t message,
                                    uintptr_t wParam, intptr_t lParam, void* clientData);

// Start-up and modes. Version outputs may be null. Only translate mode 1 (untranslated SNMPv1) and
// retransmit mode 0 (off) are supported. Startup and Cleanup nest: the engine stops at the last Cleanup.
SnmpStatus SnmpStartup(uint32_t* major, uint32_t* minor, uint32_t* level, int32_t* translateMode,
                       int32_t* retransmitMode);
SnmpStatus SnmpSetTranslateMode(int32_t mode);
SnmpStatus SnmpSetRetransmitMode(int32_t mode);
SnmpStatus SnmpCleanup();

// Sessions: each owns one UDP socket bound to an ephemeral port on any address.
SnmpSessionHandle SnmpCreateSession(void* window, uint32_t message, SnmpCallback callback, void* clientData);
SnmpStatus SnmpClose(SnmpSessionHandle session);

// Entities are IPv4 addresses in dotted decimal ("192.168.1.20"), port 161 unless set. A host name is
// not resolved here: it fails with kSnmpErrEntityInvalid.
SnmpEntityHandle SnmpStrToEntity(SnmpSessionHandle session, const char* text);
SnmpStatus SnmpSetPort(SnmpEntityHandle entity, uint32_t port);
// Writes the entity's address (no port) into buffer, cut to size - 1 characters.
SnmpStatus SnmpEntityToStr(SnmpEntityHandle entity, uint32_t size, char* buffer);
SnmpStatus SnmpFreeEntity(SnmpEntityHandle entity);

// Contexts carry the community (at most 255 octets).
SnmpContextHandle SnmpStrToContext(SnmpSessionHandle session, const SnmpOctetDesc* community);
SnmpStatus SnmpFreeContext(SnmpContextHandle context);

// Variable-binding lists. name/value may be null in SnmpCreateVbl (empty list). SnmpSetVb with index
// 0 appends; 1..count replaces that binding. A null value means NULL.
SnmpVblHandle SnmpCreateVbl(SnmpSessionHandle session, const SnmpOidDesc* name, const SnmpValueDesc* value);
SnmpStatus SnmpSetVb(SnmpVblHandle list, uint32_t index, const SnmpOidDesc* name, const SnmpValueDesc* value);
// Number of bindings; 0 with kSnmpErrVblInvalid for an invalid handle.
uint32_t SnmpCountVbl(SnmpVblHandle list);
// index counts from 1; name and value receive descriptors that the caller frees.
SnmpStatus SnmpGetVb(SnmpVblHandle list, uint32_t index, SnmpOidDesc* name, SnmpValueDesc* value);
SnmpStatus SnmpFreeVbl(SnmpVblHandle list);

// PDUs. requestId 0 lets the engine assign a fresh id (process-wide, never 0). The PDU keeps a copy of
// the list. SnmpGetPduData outs may be null; *list receives a new list handle the caller frees.
SnmpPduHandle SnmpCreatePdu(SnmpSessionHandle session, int32_t pduType, int32_t requestId, int32_t errorStatus,
                            int32_t errorIndex, SnmpVblHandle list);
SnmpStatus SnmpGetPduData(SnmpPduHandle pdu, int32_t* pduType, int32_t* requestId, int32_t* errorStatus,
                          int32_t* errorIndex, SnmpVblHandle* list);
SnmpStatus SnmpFreePdu(SnmpPduHandle pdu);

// Sends one SNMPv1 message (source entity must be 0). A GET, GETNEXT or SET is remembered as
// outstanding until its response arrives or SnmpCancelMsg drops it.
SnmpStatus SnmpSendMsg(SnmpSessionHandle session, SnmpEntityHandle source, SnmpEntityHandle destination,
                       SnmpContextHandle context, SnmpPduHandle pdu);
// Takes the oldest accepted message of the session. A response carries the context handle of its
// request. Every handle returned is the caller's to free (outs may be null: those are freed here).
SnmpStatus SnmpRecvMsg(SnmpSessionHandle session, SnmpEntityHandle* source, SnmpEntityHandle* destination,
                       SnmpContextHandle* context, SnmpPduHandle* pdu);
// Forgets an outstanding request: a response for it that arrives later is dropped.
SnmpStatus SnmpCancelMsg(SnmpSessionHandle session, int32_t requestId);
// Lets the calling thread read the session's socket for up to `microseconds` (0: what is there now)
// and call the callback itself, until one message has been accepted and called back (kSnmpSuccess). This spares a thread
// that waits for its own reply the hand-off through the notification thread. Fails with
// kSnmpErrNoMessage when the time ran out, kSnmpErrBusy when another thread reads the session now
// (that thread delivers the message then), kSnmpErrSessionInvalid when the session is or gets
// closed, and kSnmpErrInterrupted after SnmpInterruptPump and, once, at the start of the first pump
// after the notification thread delivered a message of the session: the caller looks again at what
// it waits for (it may have come that way) and pumps again. Dropped messages do not end a pump.
SnmpStatus SnmpPumpSession(SnmpSessionHandle session, uint32_t microseconds);
// Makes a pump of the session that runs on another thread return at once with kSnmpErrInterrupted,
// or else the next pump of it: for a thread that ended a request by other means than a message, so
// that its waiter looks again even when it was just about to pump.
SnmpStatus SnmpInterruptPump(SnmpSessionHandle session);
// Takes the session's socket away from the notification thread for the calling thread, which is
// about to send a message and pump for its reply: a fast reply then wakes no other thread. The hold
// ends when this thread's next SnmpPumpSession of the session returns, or with SnmpReleaseSession.
// Fails with kSnmpErrBusy while another thread reads the session; the caller then goes without.
SnmpStatus SnmpHoldSession(SnmpSessionHandle session);
// Ends the calling thread's hold of the session, if it has one that no pump has ended.
SnmpStatus SnmpReleaseSession(SnmpSessionHandle session);

// OIDs. SnmpStrToOid accepts dotted decimal with an optional leading dot, 2..128 sub-identifiers of
// 32 bits. SnmpOidToStr writes at most size - 1 characters and fails (kSnmpErrOutputTruncated) when the
// text does not fit.
SnmpStatus SnmpStrToOid(const char* text, SnmpOidDesc* oid);
SnmpStatus SnmpOidToStr(const SnmpOidDesc* oid, uint32_t size, char* buffer);

// Releases what a descriptor owns and clears it. Syntax says which kind it is.
SnmpStatus SnmpFreeDescriptor(int32_t syntax, SnmpOidDesc* descriptor);
SnmpStatus SnmpFreeDescriptor(int32_t syntax, SnmpOctetDesc* descriptor);

// Last error of a session, or of the calling thread for session 0.
int32_t SnmpGetLastError(SnmpSessionHandle session);

// Observability for tests and diagnostics.
struct SnmpEngineStats {
  uint64_t received = 0;          // datagrams read
  uint64_t accepted = 0;          // messages handed to a session callback
  uint64_t droppedMalformed = 0;  // not a well-formed SNMPv1 message
  uint64_t droppedUnmatched = 0;  // response with no outstanding request of that id
  uint64_t droppedWrongPeer = 0;  // response from another address or port than its request went to
  uint64_t droppedWrongCommunity = 0;
  uint64_t droppedOtherType = 0;  // PDU types a manager does not take
  uint64_t droppedQueueFull = 0;  // accepted messages nobody fetched with SnmpRecvMsg piled up
};
SnmpEngineStats SnmpGetEngineStats();
// The session socket's local UDP port (host order), 0 for an invalid session.
uint16_t SnmpGetSessionPort(SnmpSessionHandle session);
