#pragma once
// The exceptions of the SNMP layer. They are thrown by value and caught by reference
// (catch (const SNMPException& e)); a cause travels with its exception and is released with it.
#include <cstdint>
#include <memory>
#include <string>

class SNMPException {
 public:
  SNMPException(std::string message, std::string location, std::shared_ptr<const SNMPException> cause = nullptr);
  virtual ~SNMPException();

  // message, ".", then " [" location "]" when a location is known.
  virtual std::string Text() const;
  // Text(), then for a cause "\n    " and the cause's FullText().
  virtual std::string FullText() const;
  // A copy of the most derived type, used to keep a caught exception as the cause of a new one.
  virtual std::shared_ptr<const SNMPException> Clone() const;

  const std::string& Message() const { return message_; }
  const std::string& Location() const { return location_; }
  const SNMPException* Cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::string location_;
  std::shared_ptr<const SNMPException> cause_;
};

class SNMPErrorException : public SNMPException {
 public:
  SNMPErrorException(std::string message, int32_t code, std::string location,
                     std::shared_ptr<const SNMPException> cause = nullptr);

  // "error SNMP<code>: " followed by SNMPException::Text().
  std::string Text() const override;
  std::shared_ptr<const SNMPException> Clone() const override;

  int32_t Code() const { return code_; }

 private:
  int32_t code_;
};

// Codes of failures that are not the engine's own.
inline constexpr int32_t kSnmpCodeGeneric = 5;   // also the status of a request that failed in this layer
inline constexpr int32_t kSnmpCodeOutside = 99;  // failures outside the engine (name lookup, ...)

// The location text of a raise site: "file(line) v1.0 date time".
std::string SnmpRaiseLocation(const char* file, int line);

// Writes the exception's Text() to the console trace, then throws it by value.
[[noreturn]] void SnmpRaise(const SNMPErrorException& error);

#define SNMP_RAISE(message, code) \
  SnmpRaise(SNMPErrorException((message), (code), SnmpRaiseLocation(__FILE__, __LINE__)))
#define SNMP_RAISE_CAUSED(message, code, cause) \
  SnmpRaise(SNMPErrorException((message), (code), SnmpRaiseLocation(__FILE__, __LINE__), (cause)))
