/*
 * Builds the error texts of the SNMP layer and raises them. An exception holds a message, a raise
 * location and an optional shared cause, and its texts are put together when asked for.
 * SnmpRaiseLocation supplies the location, and SnmpRaise traces an error before it throws it.
 */
#include "common/include/snmp/SNMPException.h"

#include <cstdio>

#include "log/console_trace.h"

namespace {
// Version text of the SNMP layer, part of every raise location.
constexpr const char* kSnmpLayerVersion = "1.0";
}  // namespace

SNMPException::SNMPException(std::string message, std::string location, std::shared_ptr<const SNMPException> cause)
    : message_(std::move(message)), location_(std::move(location)), cause_(std::move(cause)) {}

SNMPException::~SNMPException() = default;

std::string SNMPException::Text() const {
  std::string text = message_ + ".";
  if (!location_.empty()) text += " [" + location_ + "]";
  return text;
}

// Recurses along the causes, so the outermost error comes first and the root cause last.
std::string SNMPException::FullText() const {
  std::string text = Text();
  if (cause_) text += "\n    " + cause_->FullText();
  return text;
}

std::shared_ptr<const SNMPException> SNMPException::Clone() const { return std::make_shared<SNMPException>(*this); }

SNMPErrorException::SNMPErrorException(std::string message, int32_t code, std::string location,
                                       std::shared_ptr<const SNMPException> cause)
    : SNMPException(std::move(message), std::move(location), std::move(cause)), code_(code) {}

std::string SNMPErrorException::Text() const {
  return "error SNMP" + std::to_string(code_) + ": " + SNMPException::Text();
}

std::shared_ptr<const SNMPException> SNMPErrorException::Clone() const {
  return std::make_shared<SNMPErrorException>(*this);
}

// The date and time are those of compiling this source, not of the raise. A null or empty file
// name gives an empty location, for which Text leaves out the brackets.
std::string SnmpRaiseLocation(const char* file, int line) {
  if (file == nullptr || *file == '\0') return std::string();
  char tail[96];
  snprintf(tail, sizeof tail, "(%d) v%s %s %s", line, kSnmpLayerVersion, __DATE__, __TIME__);
  return std::string(file) + tail;
}

void SnmpRaise(const SNMPErrorException& error) {
  ConsoleTrace::Instance().Write(error.Text().c_str());
  throw error;
}
