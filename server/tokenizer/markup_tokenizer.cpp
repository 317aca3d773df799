#include "server/tokenizer/markup_tokenizer.h"

#include <cstring>

namespace {

using S = MarkupState;

inline bool IsWhite(uint8_t c) { return c == '\t' || c == '\n' || c == ' '; }
inline bool IsLetter(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
inline bool IsNameStart(uint8_t c) { return IsLetter(c) || c == ':' || c == '_' || c >= 128; }
inline bool IsNameChar(uint8_t c) { return IsNameStart(c) || c == '-' || c == '.' || IsDigit(c); }
inline bool IsQuote(uint8_t c) { return c == '"' || c == '\''; }
inline bool IsHex(uint8_t c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

inline void SetData1(MarkupTokenizer& t, uint8_t a) {
  t.data[0] = static_cast<char>(a);
  t.data[1] = '\0';
}
inline void SetData2(MarkupTokenizer& t, uint8_t a, uint8_t b) {
  t.data[0] = static_cast<char>(a);
  t.data[1] = static_cast<char>(b);
  t.data[2] = '\0';
}
inline void SetData3(MarkupTokenizer& t, uint8_t a, uint8_t b, uint8_t c) {
  t.data[0] = static_cast<char>(a);
  t.data[1] = static_cast<char>(b);
  t.data[2] = static_cast<char>(c);
  t.data[3] = '\0';
}

// The stack holds NUL-terminated names back to back; the bytes [0, stackLength) are in use and the last
// of them is always the terminator of the top name. Position 0 is the empty name.

// Starts a new name with `c`; returns its start, or null when the stack is full.
inline char* PushName(MarkupTokenizer& t, uint8_t c) {
  if (t.stackLength + 2 >= t.stackSize) return nullptr;
  char* start = t.stack + t.stackLength;
  start[0] = static_cast<char>(c);
  start[1] = '\0';
  t.stackLength += 2;
  return start;
}

inline bool AppendName(MarkupTokenizer& t, uint8_t c) {
  if (t.stackLength + 1 >= t.stackSize) return false;
  t.stack[t.stackLength - 1] = static_cast<char>(c);
  t.stack[t.stackLength] = '\0';
  t.stackLength += 1;
  return true;
}

// Offset of the start of the top name (0 when only the empty name is left).
inline uint32_t TopStart(const MarkupTokenizer& t) {
  if (t.stackLength <= 1) return 0;
  uint32_t i = t.stackLength - 1;  // terminator of the top name
  while (i > 0 && t.stack[i - 1] != '\0') --i;
  return i;
}

inline void PopName(MarkupTokenizer& t) {
  const uint32_t start = TopStart(t);
  t.stackLength = start == 0 ? 1 : start;
}

// Removes the top element name; the state becomes Epilog when the root has ended. Returns 3.
inline int PopElement(MarkupTokenizer& t) {
  PopName(t);
  if (t.stackLength <= 1) {
    t.elementName = t.stack;
    t.state = S::Epilog;
  } else {
    t.elementName = t.stack + TopStart(t);
  }
  return kTokElemEnd;
}

inline void PopSecondary(MarkupTokenizer& t) {
  PopName(t);
  t.piTarget = t.stack;
  t.attributeName = t.stack;
}

inline int CheckPiTarget(const MarkupTokenizer& t) {
  const char* n = t.piTarget;
  const bool isXml = (n[0] == 'x' || n[0] == 'X') && (n[1] == 'm' || n[1] == 'M') &&
                     (n[2] == 'l' || n[2] == 'L') && n[3] == '\0';
  return isXml ? kTokSyntaxError : kTokPiStart;
}

inline void StartReference(MarkupTokenizer& t) {
  std::memset(t.data, 0, sizeof(t.data));
  t.referenceLength = 0;
}

inline int CollectReference(MarkupTokenizer& t, uint8_t c) {
  if (t.referenceLength >= 7) return kTokBadReference;
  t.data[t.referenceLength++] = static_cast<char>(c);
  return kTokNone;
}

// Turns the collected reference into its UTF-8 bytes in data; returns `token` or -4.
int ResolveReference(MarkupTokenizer& t, int token) {
  const char* r = t.data;
  const uint32_t n = t.referenceLength;
  uint32_t value = 0;
  if (n >= 1 && r[0] == '#') {
    if (n >= 2 && r[1] == 'x') {
      for (uint32_t i = 2; i < n; ++i) {
        const uint8_t c = static_cast<uint8_t>(r[i]);
        if (!IsHex(c)) return kTokBadReference;
        value = value * 16 + (IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
      }
    } else {
      for (uint32_t i = 1; i < n; ++i) {
        const uint8_t c = static_cast<uint8_t>(r[i]);
        if (!IsDigit(c)) return kTokBadReference;
        value = value * 10 + (c - '0');
      }
    }
  } else if (n == 2 && r[0] == 'l' && r[1] == 't') {
    value = '<';
  } else if (n == 2 && r[0] == 'g' && r[1] == 't') {
    value = '>';
  } else if (n == 3 && std::memcmp(r, "amp", 3) == 0) {
    value = '&';
  } else if (n == 4 && std::memcmp(r, "apos", 4) == 0) {
    value = '\'';
  } else if (n == 4 && std::memcmp(r, "quot", 4) == 0) {
    value = '"';
  } else {
    return kTokBadReference;
  }
  // At most 7 characters, so value stays far below 2^32 before this check.
  if (value == 0 || value > 0x10FFFF || value == 0xFFFE || value == 0xFFFF ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    return kTokBadReference;
  }
  std::memset(t.data, 0, sizeof(t.data));
  if (value < 0x80) {
    t.data[0] = static_cast<char>(value);
  } else if (value < 0x800) {
    t.data[0] = static_cast<char>(0xC0 | (value >> 6));
    t.data[1] = static_cast<char>(0x80 | (value & 0x3F));
  } else if (value < 0x10000) {
    t.data[0] = static_cast<char>(0xE0 | (value >> 12));
    t.data[1] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    t.data[2] = static_cast<char>(0x80 | (value & 0x3F));
  } else {
    t.data[0] = static_cast<char>(0xF0 | (value >> 18));
    t.data[1] = static_cast<char>(0x80 | ((value >> 12) & 0x3F));
    t.data[2] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    t.data[3] = static_cast<char>(0x80 | (value & 0x3F));
  }
  return token;
}

inline int StartLiteral(MarkupTokenizer& t, const char* rest, MarkupState next) {
  t.literal = rest;
  t.nextState = next;
  t.state = S::Literal;
  return kTokNone;
}

// Push of a PI target with its first byte, then `state`.
inline int PushPiTarget(MarkupTokenizer& t, uint8_t c, MarkupState state) {
  char* name = PushName(t, c);
  if (name == nullptr) return kTokStackFull;
  t.piTarget = name;
  t.state = state;
  return kTokNone;
}

inline int PushElement(MarkupTokenizer& t, uint8_t c) {
  char* name = PushName(t, c);
  if (name == nullptr) return kTokStackFull;
  t.elementName = name;
  t.state = S::ElemName;
  return kTokNone;
}

inline int AppendTo(MarkupTokenizer& t, uint8_t c, MarkupState state) {
  if (!AppendName(t, c)) return kTokStackFull;
  t.state = state;
  return kTokNone;
}

inline int CompareClose(MarkupTokenizer& t, uint8_t c) {
  if (static_cast<uint8_t>(*t.elementName) != c || c == 0) return kTokCloseMismatch;
  ++t.elementName;
  return kTokNone;
}

// Target complete: PiContent (white space) or PiEnd ("?"), unless the target is "xml".
inline int EndPiTarget(MarkupTokenizer& t, MarkupState state) {
  const int code = CheckPiTarget(t);
  if (code < 0) return code;
  t.state = state;
  return code;
}

}  // namespace

void MarkupTokenizer::Init(char* stackBuffer, uint32_t stackBufferSize) {
  std::memset(this, 0, sizeof(*this));
  line = 1;
  state = S::Init;
  stack = stackBuffer;
  stackSize = stackBufferSize;
  if (stack != nullptr && stackSize > 0) {
    stack[0] = '\0';
    stackLength = 1;
  }
  elementName = stack != nullptr ? stack : "";
  attributeName = elementName;
  piTarget = elementName;
}

int MarkupTokenizer::Step(uint8_t c) {
  if (c == 0) return kTokSyntaxError;
  ++total;
  if (ignore != 0 && c == ignore) {
    ignore = 0;
    return kTokNone;
  }
  ignore = c == '\r' ? '\n' : 0;
  if (c == '\r' || c == '\n') {
    ++line;
    column = 0;
    c = '\n';
  }
  ++column;
  if (stack == nullptr || stackSize < 2) return kTokStackFull;

  MarkupTokenizer& t = *this;
  switch (state) {
    case S::Literal:
      if (c != static_cast<uint8_t>(*literal)) return kTokSyntaxError;
      ++literal;
      if (*literal == '\0') state = nextState;
      return kTokNone;

    case S::AttrName:
      if (IsNameChar(c)) return AppendTo(t, c, S::AttrName);
      if (IsWhite(c)) { state = S::AttrAfterName; return kTokAttrStart; }
      if (c == '=') { state = S::AttrBeforeValue; return kTokAttrStart; }
      return kTokSyntaxError;
    case S::AttrAfterName:
      if (IsWhite(c)) return kTokNone;
      if (c == '=') { state = S::AttrBeforeValue; return kTokNone; }
      return kTokSyntaxError;
    case S::AttrBeforeValue:
      if (IsWhite(c)) return kTokNone;
      if (IsQuote(c)) { quote = c; state = S::AttrValue; return kTokNone; }
      return kTokSyntaxError;
    case S::AttrValue:
      if (c == quote) {
        PopSecondary(t);
        state = S::ElemAfterAttr;
        return kTokAttrEnd;
      }
      if (c == '&') { StartReference(t); state = S::AttrValueRef; return kTokNone; }
      if (c == '<') return kTokSyntaxError;
      SetData1(t, (c == '\t' || c == '\n') ? ' ' : c);
      return kTokAttrValue;
    case S::AttrValueRef:
      if (IsDigit(c) || IsLetter(c) || c == '#') return CollectReference(t, c);
      if (c == ';') {
        const int code = ResolveReference(t, kTokAttrValue);
        if (code > 0) state = S::AttrValue;
        return code;
      }
      return kTokSyntaxError;

    case S::Cdata:
      if (c == ']') { state = S::CdataBracket1; return kTokNone; }
      SetData1(t, c);
      return kTokContent;
    case S::CdataBracket1:
      if (c == ']') { state = S::CdataBracket2; return kTokNone; }
      state = S::Cdata;
      SetData2(t, ']', c);
      return kTokContent;
    case S::CdataBracket2:
      if (c == ']') { SetData1(t, ']'); return kTokContent; }
      if (c == '>') { state = S::Content; return kTokNone; }
      state = S::Cdata;
      SetData3(t, ']', ']', c);
      return kTokContent;

    case S::CommentOpen1:
      if (c == '-') { state = S::CommentOpen2; return kTokNone; }
      return kTokSyntaxError;
    case S::CommentOpen2:
      if (c == '-') { state = S::Comment; return kTokNone; }
      return kTokSyntaxError;
    case S::Comment:
      if (c == '-') state = S::CommentDash1;
      return kTokNone;
    case S::CommentDash1:
      state = c == '-' ? S::CommentDash2 : S::Comment;
      return kTokNone;
    case S::CommentDash2:
      if (c == '>') { state = nextState; return kTokNone; }
      return kTokSyntaxError;

    case S::Doctype:
      if (IsQuote(c)) { quote = c; nextState = S::Doctype; state = S::DoctypeQuoted; return kTokNone; }
      if (c == '<') { state = S::DoctypeLt; return kTokNone; }
      if (c == '>') { state = S::Prolog; return kTokNone; }
      return kTokNone;
    case S::DoctypeQuoted:
      if (c == quote) state = nextState;
      return kTokNone;
    case S::DoctypeLt:
      if (c == '!') { state = S::DoctypeLtExcl; return kTokNone; }
      if (c == '?') { nextState = S::Doctype; state = S::PiTargetFirst; return kTokNone; }
      return kTokSyntaxError;
    case S::DoctypeLtExcl:
      if (c == '-') { nextState = S::Doctype; state = S::CommentOpen2; return kTokNone; }
      state = S::DoctypeDecl;
      return kTokNone;
    case S::DoctypeDecl:
      if (IsQuote(c)) { quote = c; nextState = S::DoctypeDecl; state = S::DoctypeQuoted; return kTokNone; }
      if (c == '>') state = S::Doctype;
      return kTokNone;

    case S::ElemName:
      if (IsNameChar(c)) return AppendTo(t, c, S::ElemName);
      if (IsWhite(c)) { state = S::ElemAttrs; return kTokElemStart; }
      if (c == '/') { state = S::ElemSelfClose; return kTokElemStart; }
      if (c == '>') { state = S::Content; return kTokElemStart; }
      return kTokSyntaxError;
    case S::ElemAttrs:
      if (IsWhite(c)) return kTokNone;
      if (c == '/') { state = S::ElemSelfClose; return kTokNone; }
      if (c == '>') { state = S::Content; return kTokNone; }
      if (IsNameStart(c)) {
        char* name = PushName(t, c);
        if (name == nullptr) return kTokStackFull;
        attributeName = name;
        state = S::AttrName;
        return kTokNone;
      }
      return kTokSyntaxError;
    case S::ElemAfterAttr:
      if (IsWhite(c)) { state = S::ElemAttrs; return kTokNone; }
      if (c == '/') { state = S::ElemSelfClose; return kTokNone; }
      if (c == '>') { state = S::Content; return kTokNone; }
      return kTokSyntaxError;
    case S::ElemSelfClose:
      if (c == '>') { state = S::Content; return PopElement(t); }
      return kTokSyntaxError;

    case S::EncEq:
      if (IsWhite(c)) return kTokNone;
      if (c == '=') { state = S::EncQuote; return kTokNone; }
      return kTokSyntaxError;
    case S::EncQuote:
      if (IsWhite(c)) return kTokNone;
      if (IsQuote(c)) { quote = c; state = S::EncFirst; return kTokNone; }
      return kTokSyntaxError;
    case S::EncFirst:
      if (IsLetter(c)) { state = S::EncName; return kTokNone; }
      return kTokSyntaxError;
    case S::EncName:
      if (IsLetter(c) || IsDigit(c) || c == '-' || c == '.' || c == '_') return kTokNone;
      if (c == quote) { state = S::DeclAfterEncoding; return kTokNone; }
      return kTokSyntaxError;

    case S::EtagFirst:
      if (IsNameStart(c)) {
        const int code = CompareClose(t, c);
        if (code == kTokNone) state = S::EtagName;
        return code;
      }
      return kTokSyntaxError;
    case S::EtagName:
      if (IsNameChar(c)) return CompareClose(t, c);
      if (IsWhite(c) || c == '>') {
        if (*elementName != '\0') return kTokCloseMismatch;
        state = IsWhite(c) ? S::EtagWs : S::Content;
        const int code = PopElement(t);
        // The root may end with white space before its ">": finish the tag before the epilog.
        if (IsWhite(c) && state == S::Epilog) {
          state = S::EtagWs;
          nextState = S::Epilog;
        } else if (IsWhite(c)) {
          nextState = S::Content;
        }
        return code;
      }
      return kTokSyntaxError;
    case S::EtagWs:
      if (IsWhite(c)) return kTokNone;
      if (c == '>') { state = nextState == S::Epilog ? S::Epilog : S::Content; return kTokNone; }
      return kTokSyntaxError;

    case S::Init:
      if (IsWhite(c)) { state = S::MiscStart; return kTokNone; }
      if (c == 0xEF) return StartLiteral(t, "\xBB\xBF", S::MiscStart);
      if (c == '<') { state = S::LtStart; return kTokNone; }
      return kTokSyntaxError;
    case S::LtStart:
      if (c == '!') { state = S::LtExclProlog; return kTokNone; }
      if (c == '?') { state = S::LtQuestionStart; return kTokNone; }
      if (IsNameStart(c)) return PushElement(t, c);
      return kTokSyntaxError;
    case S::LtProlog:
      if (c == '!') { state = S::LtExclProlog; return kTokNone; }
      if (c == '?') { nextState = S::Prolog; state = S::PiTargetFirst; return kTokNone; }
      if (IsNameStart(c)) return PushElement(t, c);
      return kTokSyntaxError;
    case S::LtContent:
      if (c == '!') { state = S::LtExclContent; return kTokNone; }
      if (c == '?') { nextState = S::Content; state = S::PiTargetFirst; return kTokNone; }
      if (c == '/') { state = S::EtagFirst; return kTokNone; }
      if (IsNameStart(c)) return PushElement(t, c);
      return kTokSyntaxError;
    case S::LtEpilog:
      if (c == '!') { nextState = S::Epilog; state = S::CommentOpen1; return kTokNone; }
      if (c == '?') { nextState = S::Epilog; state = S::PiTargetFirst; return kTokNone; }
      return kTokSyntaxError;
    case S::LtExclProlog:
      if (c == '-') { nextState = S::Prolog; state = S::CommentOpen2; return kTokNone; }
      if (c == 'D') return StartLiteral(t, "OCTYPE", S::Doctype);
      return kTokSyntaxError;
    case S::LtExclContent:
      if (c == '-') { nextState = S::Content; state = S::CommentOpen2; return kTokNone; }
      if (c == '[') return StartLiteral(t, "CDATA[", S::Cdata);
      return kTokSyntaxError;
    case S::LtQuestionStart:
      if (c == 'x') { nextState = S::Prolog; return PushPiTarget(t, c, S::DeclX); }
      if (IsNameStart(c)) { nextState = S::Prolog; return PushPiTarget(t, c, S::PiTarget); }
      return kTokSyntaxError;
    case S::MiscStart:
      if (IsWhite(c)) return kTokNone;
      if (c == '<') { state = S::LtStart; return kTokNone; }
      return kTokSyntaxError;
    case S::Prolog:
      if (IsWhite(c)) return kTokNone;
      if (c == '<') { state = S::LtProlog; return kTokNone; }
      return kTokSyntaxError;
    case S::Content:
      if (c == '<') { state = S::LtContent; return kTokNone; }
      if (c == '&') { StartReference(t); state = S::ContentRef; return kTokNone; }
      SetData1(t, c);
      return kTokContent;
    case S::ContentRef:
      if (IsDigit(c) || IsLetter(c) || c == '#') return CollectReference(t, c);
      if (c == ';') {
        const int code = ResolveReference(t, kTokContent);
        if (code > 0) state = S::Content;
        return code;
      }
      return kTokSyntaxError;
    case S::Epilog:
      if (IsWhite(c)) return kTokNone;
      if (c == '<') { state = S::LtEpilog; return kTokNone; }
      return kTokSyntaxError;

    case S::PiTargetFirst:
      if (IsNameStart(c)) return PushPiTarget(t, c, S::PiTarget);
      return kTokSyntaxError;
    case S::PiTarget:
      if (IsNameChar(c)) return AppendTo(t, c, S::PiTarget);
      if (IsWhite(c)) return EndPiTarget(t, S::PiContent);
      if (c == '?') return EndPiTarget(t, S::PiEnd);
      return kTokSyntaxError;
    case S::PiContent:
      if (c == '?') { state = S::PiQuestion; return kTokNone; }
      SetData1(t, c);
      return kTokPiContent;
    case S::PiQuestion:
      if (c == '>') { state = nextState; PopSecondary(t); return kTokPiEnd; }
      // "??>" still ends the instruction: the first "?" is content.
      if (c == '?') { SetData1(t, '?'); return kTokPiContent; }
      state = S::PiContent;
      SetData2(t, '?', c);
      return kTokPiContent;
    case S::PiEnd:
      if (c == '>') { state = nextState; PopSecondary(t); return kTokPiEnd; }
      return kTokSyntaxError;

    case S::StdEq:
      if (IsWhite(c)) return kTokNone;
      if (c == '=') { state = S::StdQuote; return kTokNone; }
      return kTokSyntaxError;
    case S::StdQuote:
      if (IsWhite(c)) return kTokNone;
      if (IsQuote(c)) { quote = c; state = S::StdValue; return kTokNone; }
      return kTokSyntaxError;
    case S::StdValue:
      if (c == 'y') return StartLiteral(t, "es", S::StdClose);
      if (c == 'n') return StartLiteral(t, "o", S::StdClose);
      return kTokSyntaxError;
    case S::StdClose:
      if (c == quote) { state = S::DeclAfterStandalone; return kTokNone; }
      return kTokSyntaxError;

    case S::VerEq:
      if (IsWhite(c)) return kTokNone;
      if (c == '=') { state = S::VerQuote; return kTokNone; }
      return kTokSyntaxError;
    case S::VerQuote:
      if (IsWhite(c)) return kTokNone;
      if (IsQuote(c)) { quote = c; return StartLiteral(t, "1.", S::VerDigit); }
      return kTokSyntaxError;
    case S::VerDigit:
      if (IsDigit(c)) { state = S::VerDigits; return kTokNone; }
      return kTokSyntaxError;
    case S::VerDigits:
      if (IsDigit(c)) return kTokNone;
      if (c == quote) { state = S::DeclAfterVersion; return kTokNone; }
      return kTokSyntaxError;

    case S::DeclX:
    case S::DeclXm:
      if (state == S::DeclX && c == 'm') return AppendTo(t, c, S::DeclXm);
      if (state == S::DeclXm && c == 'l') return AppendTo(t, c, S::DeclXml);
      if (IsNameChar(c)) return AppendTo(t, c, S::PiTarget);
      if (c == '?') return EndPiTarget(t, S::PiEnd);
      if (IsWhite(c)) return EndPiTarget(t, S::PiContent);
      return kTokSyntaxError;
    case S::DeclXml:
      if (IsWhite(c)) { PopSecondary(t); state = S::DeclBeforeVersion; return kTokNone; }
      if (IsNameChar(c)) return AppendTo(t, c, S::PiTarget);
      return kTokSyntaxError;
    case S::DeclBeforeVersion:
      if (IsWhite(c)) return kTokNone;
      if (c == 'v') return StartLiteral(t, "ersion", S::VerEq);
      return kTokSyntaxError;
    case S::DeclAfterVersion:
      if (IsWhite(c)) { state = S::DeclAfterVersionWs; return kTokNone; }
      if (c == '?') { state = S::DeclQuestion; return kTokNone; }
      return kTokSyntaxError;
    case S::DeclAfterVersionWs:
      if (IsWhite(c)) return kTokNone;
      if (c == '?') { state = S::DeclQuestion; return kTokNone; }
      if (c == 'e') return StartLiteral(t, "ncoding", S::EncEq);
      if (c == 's') return StartLiteral(t, "tandalone", S::StdEq);
      return kTokSyntaxError;
    case S::DeclAfterEncoding:
      if (IsWhite(c)) { state = S::DeclAfterEncodingWs; return kTokNone; }
      if (c == '?') { state = S::DeclQuestion; return kTokNone; }
      return kTokSyntaxError;
    case S::DeclAfterEncodingWs:
      if (IsWhite(c)) return kTokNone;
      if (c == '?') { state = S::DeclQuestion; return kTokNone; }
      if (c == 's') return StartLiteral(t, "tandalone", S::StdEq);
      return kTokSyntaxError;
    case S::DeclAfterStandalone:
      if (IsWhite(c)) return kTokNone;
      if (c == '?') { state = S::DeclQuestion; return kTokNone; }
      return kTokSyntaxError;
    case S::DeclQuestion:
      if (c == '>') { state = S::Prolog; return kTokNone; }
      return kTokSyntaxError;

    case S::kCount:
      break;
  }
  return kTokSyntaxError;
}
