#pragma once
// Feeding helpers shared by the tokenizer tests.
#include <string>
#include <vector>

#include "server/tokenizer/markup_tokenizer.h"

struct Fed {
  std::vector<int> codes;     // one per byte
  std::string content;        // data of every content token, concatenated
  std::string attrValues;     // data of every attribute value token
  MarkupState finalState;
  uint32_t line;
  int firstError = 0;         // first negative code
  size_t firstErrorAt = 0;    // its byte index
};

inline Fed Feed(const std::string& doc, uint32_t stackSize = 5000) {
  std::vector<char> stack(stackSize);
  MarkupTokenizer t;
  t.Init(stack.data(), stackSize);
  Fed fed;
  for (size_t i = 0; i < doc.size(); ++i) {
    const int code = t.Step(static_cast<uint8_t>(doc[i]));
    fed.codes.push_back(code);
    if (code == kTokContent) fed.content += t.data;
    if (code == kTokAttrValue) fed.attrValues += t.data;
    if (code < 0 && fed.firstError == 0) {
      fed.firstError = code;
      fed.firstErrorAt = i;
    }
  }
  fed.finalState = t.state;
  fed.line = t.line;
  return fed;
}

// Well-formed as far as the tokenizer can tell: no error and the root element closed.
inline bool TokenizerAccepts(const std::string& doc) {
  const Fed fed = Feed(doc);
  return fed.firstError == 0 && fed.finalState == MarkupState::Epilog;
}
