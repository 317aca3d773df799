// Byte-level behaviour of the tokenizer: token codes, references, line counting, the prolog, the stack.
#include <gtest/gtest.h>

#include "server/tokenizer/tests/tokenizer_test_util.h"

namespace {

std::vector<int> NonZero(const Fed& fed) {
  std::vector<int> out;
  for (int c : fed.codes) {
    if (c != 0) out.push_back(c);
  }
  return out;
}

TEST(MarkupTokenizer, TokenSequenceOfElementsAttributesAndPis) {
  const Fed fed = Feed("<?pi  x?><a k='v\t1'>t<b/></a>");
  EXPECT_EQ(fed.firstError, 0);
  EXPECT_EQ(fed.finalState, MarkupState::Epilog);
  EXPECT_EQ(NonZero(fed), (std::vector<int>{7, 8, 8, 9, 1, 4, 5, 5, 5, 6, 2, 1, 3, 3}));
  EXPECT_EQ(fed.attrValues, "v 1");  // a tab in a value reads as a space
  EXPECT_EQ(fed.content, "t");
}

TEST(MarkupTokenizer, References) {
  struct Row {
    const char* doc;
    int error;             // first error, 0 for none
    const char* content;   // when no error
  } rows[] = {
      {"<a>&amp;</a>", 0, "&"},
      {"<a>&lt;&gt;&apos;&quot;</a>", 0, "<>'\""},
      {"<a>&#65;</a>", 0, "A"},
      {"<a>&#x41;&#x0041;</a>", 0, "AA"},
      {"<a>&#233;</a>", 0, "\xc3\xa9"},
      {"<a>&#x20AC;</a>", 0, "\xe2\x82\xac"},
      {"<a>&#xFFFFF;</a>", 0, "\xf3\xbf\xbf\xbf"},
      {"<a>&#xD800;</a>", -4, nullptr},
      {"<a>&#xDFFF;</a>", -4, nullptr},
      {"<a>&#0;</a>", -4, nullptr},
      {"<a>&#xFFFE;</a>", -4, nullptr},
      {"<a>&#xFFFF;</a>", -4, nullptr},
      {"<a>&#x110000;</a>", -4, nullptr},
      {"<a>&AMP;</a>", -4, nullptr},   // names are case-sensitive
      {"<a>&nbsp;</a>", -4, nullptr},  // no other named references
      {"<a>&#X41;</a>", -4, nullptr},  // the x is lower case
      {"<a>&#12a;</a>", -4, nullptr},
      {"<a>&;</a>", -4, nullptr},
      {"<a>&#;</a>", -4, nullptr},
      {"<a>&#12345678;</a>", -4, nullptr},  // more than 7 characters
      {"<a>&a b;</a>", -1, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.doc);
    const Fed fed = Feed(row.doc);
    EXPECT_EQ(fed.firstError, row.error);
    if (row.error == 0) {
      EXPECT_EQ(fed.content, row.content);
    }
  }
  EXPECT_EQ(Feed("<a k='&#65;&amp;'/>").attrValues, "A&");
}

TEST(MarkupTokenizer, CloseTagMismatchAtTheFirstDifferingByte) {
  struct Row {
    const char* doc;
    size_t at;
  } rows[] = {
      {"<abc></abd>", 9},     // the "d"
      {"<abc></ab>", 9},      // ">" before the name is complete
      {"<abc></abcd>", 10},   // one byte more than the name
      {"<a><b></a></b>", 8},  // closes the outer element first
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.doc);
    const Fed fed = Feed(row.doc);
    EXPECT_EQ(fed.firstError, -3);
    EXPECT_EQ(fed.firstErrorAt, row.at);
  }
}

TEST(MarkupTokenizer, LineBreaks) {
  const Fed crlf = Feed("<a>\r\n\r\nx</a>");
  EXPECT_EQ(crlf.line, 3u);
  EXPECT_EQ(crlf.content, "\n\nx");  // CR LF is one line feed
  EXPECT_EQ(Feed("<a>\r\r\n\n</a>").line, 4u);
  EXPECT_EQ(Feed("<a>\r\r\n\n</a>").content, "\n\n\n");
}

TEST(MarkupTokenizer, PrologForms) {
  struct Row {
    const char* doc;
    bool accepted;
  } rows[] = {
      {"\xef\xbb\xbf<a/>", true},
      {"\xef\xbb\xbf<?xml version=\"1.0\"?><a/>", true},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<a/>", true},
      {"<?xml version='1.0' standalone='no' ?><a/>", true},
      {"<?xml version = \"1.10\"  encoding = 'euc-kr'?><a/>", true},
      {"<?xml encoding=\"UTF-8\"?><a/>", false},                 // version first
      {"<?xml version=\"2.0\"?><a/>", false},
      {"<?xml version=\"1.0\" standalone=\"maybe\"?><a/>", false},
      {"<?xml version=\"1.0\"?><a/><?xml version=\"1.0\"?>", false},  // xml as a PI target elsewhere
      {"<a><?XmL x?></a>", false},
      {"<?xml-stylesheet href='x'?><a/>", true},
      {"<?xm x?><a/>", true},
      {"<!DOCTYPE a [<!ELEMENT a (#PCDATA)> <!-- c --> <?p x?>]><a/>", true},
      {"<!DOCTYPE a SYSTEM \"a>b.dtd\"><a/>", true},
      {"<!-- c --><a><!-- d --><![CDATA[<x>]]]></a><!-- e -->", true},
      {"<a/><b/>", false},
      {"<a/>text", false},
      {"<a></a >  ", true},  // white space before the root's ">"
      {"<a><?p ?\?></a>", true},  // a doubled question mark still ends the instruction
      {"<a><!-- x -- y --></a>", false},
      {"", false},
      {"<a>", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.doc);
    EXPECT_EQ(TokenizerAccepts(row.doc), row.accepted);
  }
  EXPECT_EQ(Feed("<a><![CDATA[x]y]]z]]]></a>").content, "x]y]]z]");
}

TEST(MarkupTokenizer, StackBound) {
  // 16 bytes: the empty name, "abcdef" and "ghijkl", one NUL each, make 15; the next name byte would
  // reach the stack size.
  const Fed fits = Feed("<abcdef><ghijkl/></abcdef>", 16);
  EXPECT_EQ(fits.firstError, 0);
  EXPECT_EQ(fits.finalState, MarkupState::Epilog);
  const Fed full = Feed("<abcdef><ghijklm/></abcdef>", 16);
  EXPECT_EQ(full.firstError, -2);
  EXPECT_EQ(full.firstErrorAt, std::string("<abcdef><ghijkl").size());
  // A push that does not fit is refused as well.
  EXPECT_EQ(Feed("<abcdefghijkl><b/></abcdefghijkl>", 16).firstError, -2);
  EXPECT_EQ(Feed("<a>", 1).firstError, -2);
}

TEST(MarkupTokenizer, NulIsAnErrorAndCountersMove) {
  std::vector<char> stack(64);
  MarkupTokenizer t;
  t.Init(stack.data(), 64);
  EXPECT_EQ(t.Step(0), -1);
  EXPECT_EQ(t.total, 0u);
  for (char c : std::string("<a>\nxy")) t.Step(static_cast<uint8_t>(c));
  EXPECT_EQ(t.total, 6u);
  EXPECT_EQ(t.line, 2u);
  EXPECT_EQ(t.column, 3u);  // the line break counts as the first byte of its line
}

}  // namespace
