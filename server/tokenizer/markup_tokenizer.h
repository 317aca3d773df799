#pragma once
// A small streaming XML tokenizer for the server's answers: fed one byte at a time, it returns a token
// code per byte and keeps only a caller-supplied stack of names. No tree, no allocation.
#include <cstddef>
#include <cstdint>

enum MarkupToken : int {
  kTokNone = 0,
  kTokElemStart = 1,
  kTokContent = 2,
  kTokElemEnd = 3,
  kTokAttrStart = 4,
  kTokAttrValue = 5,
  kTokAttrEnd = 6,
  kTokPiStart = 7,
  kTokPiContent = 8,
  kTokPiEnd = 9,
  kTokSyntaxError = -1,
  kTokStackFull = -2,
  kTokCloseMismatch = -3,
  kTokBadReference = -4,
};

enum class MarkupState : uint8_t {
  Init, Literal,
  AttrName, AttrAfterName, AttrBeforeValue, AttrValue, AttrValueRef,
  Cdata, CdataBracket1, CdataBracket2,
  CommentOpen1, CommentOpen2, Comment, CommentDash1, CommentDash2,
  Doctype, DoctypeQuoted, DoctypeLt, DoctypeLtExcl, DoctypeDecl,
  ElemName, ElemAttrs, ElemAfterAttr, ElemSelfClose,
  EncEq, EncQuote, EncFirst, EncName,
  EtagFirst, EtagName, EtagWs,
  LtStart, LtProlog, LtContent, LtEpilog, LtExclProlog, LtExclContent, LtQuestionStart,
  MiscStart, Prolog, Content, ContentRef, Epilog,
  PiTargetFirst, PiTarget, PiContent, PiQuestion, PiEnd,
  StdEq, StdQuote, StdValue, StdClose,
  VerEq, VerQuote, VerDigit, VerDigits,
  DeclX, DeclXm, DeclXml, DeclBeforeVersion,
  DeclAfterVersion, DeclAfterVersionWs, DeclAfterEncoding, DeclAfterEncodingWs, DeclAfterStandalone,
  DeclQuestion,
  kCount
};
static_assert(static_cast<int>(MarkupState::kCount) == 66, "the tokenizer has 66 states");

struct MarkupTokenizer {
  const char* elementName;  // innermost open element; "" before the root
  char data[8];             // bytes of the current content / value token, NUL-terminated
  const char* attributeName;
  const char* piTarget;
  uint64_t column;
  uint64_t total;
  uint32_t line;
  MarkupState state;
  char* stack;
  uint32_t stackSize;
  uint32_t stackLength;
  uint32_t referenceLength;
  uint8_t quote;
  MarkupState nextState;
  uint8_t ignore;
  const char* literal;

  // Zeroes the context: line 1, state Init, an empty name at the start of `stack`.
  void Init(char* stackBuffer, uint32_t stackBufferSize);
  // One byte in, one token code out.
  int Step(uint8_t byte);
};

inline void Init(MarkupTokenizer& context, char* stack, uint32_t stackSize) {
  context.Init(stack, stackSize);
}
inline int Step(MarkupTokenizer& context, uint8_t byte) { return context.Step(byte); }
