/*
 * Parses an HTTP/1.x answer from pieces of any size into status, header lines and a bounded body.
 * Feed is driven by state_: in the line states it gathers text in line_ until a line feed and
 * passes it to TakeLine, and in the body states it moves bytes straight to AppendBody.
 * EndOfHeaders chooses how the body ends: by length, by chunks or by the close of the connection.
 * The caller reports that close through EndOfStream, which decides whether the answer was whole.
 */
#include "server/http/http_answer.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "server/http/http_transport.h"

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Control characters other than a tab have no place in a status or header line.
bool HasControl(const std::string& text) {
  // Read as unsigned, so bytes from 0x80 up do not turn negative and count as control characters.
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c) != 0) return true;
  // strchr also finds the terminating NUL, so a zero byte has to be ruled out first.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// The trimmed value of `line` when its name is `name` (case-insensitive).
bool HeaderValue(const std::string& line, const char* name, std::string& value) {
  const size_t n = std::strlen(name);
  if (line.size() <= n || line[n] != ':' || strncasecmp(line.c_str(), name, n) != 0) return false;
  value = Trim(line.substr(n + 1));
  return true;
}

// A decimal Content-Length; false when it is not one or would not fit.
bool ParseLength(const std::string& text, uint64_t& value) {
  // 18 decimal digits always fit in 64 bits, so the loop needs no overflow check. Leading zeros
  // count towards the 18.
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

std::string LastCoding(const std::string& value) {
  // Codings are listed in the order applied, so the last one frames the body: "gzip, chunked"
  // gives "chunked".
  const size_t comma = value.rfind(',');
  return Trim(comma == std::string::npos ? value : value.substr(comma + 1));
}

std::string LineTooLong() { return "answer line longer than " + std::to_string(kMaxHttpLineBytes) + " bytes"; }

}  // namespace

void HttpAnswerParser::Fail(HttpCode code, std::string error) {
  // This does not stop the caller: it has to leave at once, because a later assignment to state_
  // would undo the failure.
  state_ = State::kFailed;
  code_ = code;
  error_ = std::move(error);
}

void HttpAnswerParser::FailTooLong() {
  overflow_ = true;
  Fail(HttpCode::kBodyTooLarge, "answer longer than " + std::to_string(kMaxHttpBodyBytes) + " bytes");
}

bool HttpAnswerParser::LineState() const {
  return state_ == State::kStatusLine || state_ == State::kHeaders || state_ == State::kChunkSize ||
         state_ == State::kChunkEnd || state_ == State::kTrailers;
}

void HttpAnswerParser::Feed(const char* data, size_t size) {
  if (size > 0) received_ = true;
  size_t at = 0;
  while (at < size && !Finished()) {
    if (LineState()) {
      const char* nl = static_cast<const char*>(std::memchr(data + at, '\n', size - at));
      const size_t take = (nl != nullptr ? static_cast<size_t>(nl - (data + at)) : size - at);
      // line_ may hold the start of the line from earlier calls, so the bound covers both parts
      // and also stops a line that never ends.
      if (line_.size() + take > kMaxHttpLineBytes) {
        Fail(HttpCode::kBadAnswer, LineTooLong());
        return;
      }
      line_.append(data + at, take);
      at += take;
      // The line is incomplete; its start waits in line_ for the next call.
      if (nl == nullptr) return;
      ++at;  // the line feed
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      std::string line;
      // Leaves line_ empty for the next line before the handler changes the state.
      line.swap(line_);
      TakeLine(line);
      continue;
    }
    const size_t available = size - at;
    size_t take = available;
    if (state_ == State::kLengthBody || state_ == State::kChunkData) {
      // remaining_ is above 0 in both states, because a zero length or chunk size never enters
      // them; each pass therefore uses up at least one byte.
      take = static_cast<size_t>(std::min<uint64_t>(remaining_, available));
    }
    AppendBody(data + at, take);
    if (Failed()) return;
    at += take;
    // A body that runs to the close has no count to reduce; only EndOfStream completes it.
    if (state_ == State::kBodyToClose) continue;
    remaining_ -= take;
    if (remaining_ == 0) state_ = state_ == State::kLengthBody ? State::kDone : State::kChunkEnd;
  }
}

void HttpAnswerParser::EndOfStream() {
  if (Finished()) return;
  // Here the close is the regular end of the body. In the other unfinished states it means that
  // something is outstanding, even after a complete interim answer.
  if (state_ == State::kBodyToClose) {
    state_ = State::kDone;
  } else if (!received_) {
    Fail(HttpCode::kReceiveFailed, "Empty reply from server");
  } else if (state_ == State::kLengthBody) {
    Fail(HttpCode::kReceiveFailed, "connection closed with " + std::to_string(remaining_) +
                                       " bytes of the body outstanding");
  } else {
    Fail(HttpCode::kReceiveFailed, "connection closed before the answer was complete");
  }
}

void HttpAnswerParser::TakeLine(std::string& line) {
  switch (state_) {
    case State::kStatusLine:
      TakeStatusLine(line);
      break;
    case State::kHeaders:
      if (line.empty()) {
        EndOfHeaders();
      } else {
        TakeHeaderLine(line);
      }
      break;
    case State::kChunkSize:
      TakeChunkSize(line);
      break;
    case State::kChunkEnd:
      if (!line.empty()) {
        Fail(HttpCode::kBadAnswer, "chunk data not followed by a line end");
      } else {
        state_ = State::kChunkSize;
      }
      break;
    case State::kTrailers:
      if (line.empty()) {
        state_ = State::kDone;
      } else if (++trailerLines_ >= kMaxHttpHeaderLines) {
        Fail(HttpCode::kBadAnswer, "more than " + std::to_string(kMaxHttpHeaderLines) + " trailer lines");
      }
      break;
    default:
      break;
  }
}

void HttpAnswerParser::TakeStatusLine(const std::string& line) {
  // "HTTP/1.x 200 reason": the version must be 1.x, the code three digits from 100 to 599.
  const bool shape = line.size() >= 12 && strncasecmp(line.c_str(), "HTTP/1.", 7) == 0 &&
                     std::isdigit(static_cast<unsigned char>(line[7])) != 0 && line[8] == ' ' &&
                     std::isdigit(static_cast<unsigned char>(line[9])) != 0 &&
                     std::isdigit(static_cast<unsigned char>(line[10])) != 0 &&
                     std::isdigit(static_cast<unsigned char>(line[11])) != 0 &&
                     (line.size() == 12 || line[12] == ' ');
  // The digits are read only if the shape matched, which also guarantees that line has at least 12
  // characters.
  const int code = shape ? (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0') : 0;
  if (!shape || code < 100 || code > 599 || HasControl(line)) {
    Fail(HttpCode::kBadAnswer, "malformed status line: \"" + line.substr(0, 80) + "\"");
    return;
  }
  headerLines_.clear();  // a final answer after an interim one keeps only its own lines
  headerLines_.push_back(line);
  lineStatus_ = code;
  // An interim code such as 100 stays in lineStatus_ alone, so status_ is set only by a final
  // answer.
  if (code >= 200) status_ = code;
  state_ = State::kHeaders;
}

void HttpAnswerParser::TakeHeaderLine(const std::string& line) {
  if (HasControl(line)) {
    Fail(HttpCode::kBadAnswer, "control character in a header line");
    return;
  }
  if (IsSpace(line[0])) {
    // An old-style continuation line belongs to the header line before it.
    if (headerLines_.size() < 2) {
      Fail(HttpCode::kBadAnswer, "continuation line without a header line before it");
      return;
    }
    std::string& previous = headerLines_.back();
    const std::string more = Trim(line);
    // Joining is bounded too, or many short continuation lines could grow one header without
    // limit. "A: 1" followed by "   2" becomes "A: 1 2".
    if (previous.size() + 1 + more.size() > kMaxHttpLineBytes) {
      Fail(HttpCode::kBadAnswer, LineTooLong());
      return;
    }
    previous += ' ';
    previous += more;
    return;
  }
  const size_t colon = line.find(':');
  // Without a colon nameEnd is 0, which fails the token test below just as an empty name does.
  size_t nameEnd = colon == std::string::npos ? 0 : colon;
  while (nameEnd > 0 && IsSpace(line[nameEnd - 1])) --nameEnd;
  bool token = nameEnd > 0;
  for (size_t i = 0; i < nameEnd && token; ++i) token = IsTokenChar(static_cast<unsigned char>(line[i]));
  if (!token) {
    Fail(HttpCode::kBadAnswer, "malformed header line: \"" + line.substr(0, 80) + "\"");
    return;
  }
  // The status line takes one of these entries; continuation lines take none.
  if (headerLines_.size() >= kMaxHttpHeaderLines) {
    Fail(HttpCode::kBadAnswer, "more than " + std::to_string(kMaxHttpHeaderLines) + " header lines");
    return;
  }
  headerLines_.push_back(line);
}

void HttpAnswerParser::EndOfHeaders() {
  if (lineStatus_ < 200) {
    if (lineStatus_ == 101) {
      Fail(HttpCode::kBadAnswer, "protocol switch that was not asked for");
      return;
    }
    state_ = State::kStatusLine;  // interim answer: the real one follows
    return;
  }
  bool haveLength = false;
  uint64_t length = 0;
  std::string coding;
  for (size_t i = 1; i < headerLines_.size(); ++i) {
    std::string value;
    if (HeaderValue(headerLines_[i], "content-length", value)) {
      uint64_t n = 0;
      // Repeated lengths are accepted when they agree: 5 and 5 pass, 5 and 6 fail. This holds even
      // if a transfer coding later decides the framing.
      if (!ParseLength(value, n) || (haveLength && n != length)) {
        Fail(HttpCode::kBadContentLength, "Content-Length is not a number: \"" + value.substr(0, 40) + "\"");
        return;
      }
      haveLength = true;
      length = n;
    } else if (HeaderValue(headerLines_[i], "transfer-encoding", value)) {
      coding = LastCoding(value);
    }
  }
  // These answers have no body whatever their headers announce, so waiting for one would stall.
  if (lineStatus_ == 204 || lineStatus_ == 304) {
    state_ = State::kDone;
  } else if (!coding.empty() && strcasecmp(coding.c_str(), "identity") != 0) {
    // Any transfer coding decides the framing over a Content-Length; only chunked has an end of its own.
    state_ = strcasecmp(coding.c_str(), "chunked") == 0 ? State::kChunkSize : State::kBodyToClose;
  } else if (haveLength) {
    // Refused from the announced length, before any of the body is stored.
    if (length > kMaxHttpBodyBytes) {
      FailTooLong();
      return;
    }
    remaining_ = length;
    state_ = length == 0 ? State::kDone : State::kLengthBody;
  } else {
    state_ = State::kBodyToClose;
  }
}

void HttpAnswerParser::TakeChunkSize(const std::string& line) {
  // Hex digits, then nothing but blanks or a ";" that starts chunk extensions (ignored).
  size_t digits = 0;
  while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits])) != 0) ++digits;
  size_t rest = digits;
  while (rest < line.size() && IsSpace(line[rest])) ++rest;
  if (digits == 0 || (rest < line.size() && line[rest] != ';') || HasControl(line)) {
    Fail(HttpCode::kBadAnswer, "malformed chunk size: \"" + line.substr(0, 40) + "\"");
    return;
  }
  // Leading zeros are skipped but one digit is kept, so "000" is still read as size 0, the last
  // chunk.
  size_t first = 0;
  while (first + 1 < digits && line[first] == '0') ++first;
  uint64_t size = 0;
  if (digits - first <= 15) {  // more digits are far beyond any body kept, and refused below
    for (size_t i = first; i < digits; ++i) {
      const char c = line[i];
      // Setting bit 0x20 turns an upper-case letter into lower case: "1A" gives 1 * 16 + 10 = 26.
      // Up to 15 digits take 60 bits and cannot overflow.
      size = size * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
  }
  // The bound applies to all chunks together, counting what is already stored.
  if (digits - first > 15 || size > kMaxHttpBodyBytes - body_.size()) {
    FailTooLong();
    return;
  }
  if (size == 0) {
    state_ = State::kTrailers;
    return;
  }
  remaining_ = size;
  state_ = State::kChunkData;
}

void HttpAnswerParser::AppendBody(const char* data, size_t size) {
  // body_ never exceeds the bound, so the subtraction cannot wrap. A piece that would pass it is
  // refused whole, which also limits a body that runs to the close.
  if (size > kMaxHttpBodyBytes - body_.size()) {
    FailTooLong();
    return;
  }
  body_.append(data, size);
}
