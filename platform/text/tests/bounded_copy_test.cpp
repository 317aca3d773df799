/*
 * Copies texts into small fixed fields and compares what each field holds afterwards, for cuts
 * around UTF-8 sequences, embedded zeros, null pointers, zero sizes and UTF-16 fields.
 */
#include "platform/text/bounded_copy.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct CutCase {
  const char* name;
  std::string text;
  std::string expected;  // what an 8-byte field holds afterwards
};

// Seven bytes fit beside the terminator. For "abcdef" plus c3 a9, byte 7 is the continuation a9,
// so the cut moves back to 6.
TEST(CopyField, CutsToTheFieldAtCharacterBoundaries) {
  const CutCase cases[] = {
      {"fits", "abc", "abc"},
      {"exactly seven", "abcdefg", "abcdefg"},
      {"ascii cut", "abcdefghij", "abcdefg"},
      {"two-byte letter across the end", "abcdef\xc3\xa9x", "abcdef"},
      {"three-byte letter across the end", "abcde\xec\x82\xac", "abcde"},
      {"four-byte letter across the end", "abcd\xf0\x9f\x98\x80", "abcd"},
      {"letter ending at the limit", "abcd\xec\x82\xacz", "abcd\xec\x82\xac"},
      {"zero byte ends the text", std::string("ab\0cdefghij", 11), "ab"},
      // Bytes that are not UTF-8 are not given back one by one until the field is empty.
      {"latin-1 run", std::string(12, '\xa9'), std::string(7, '\xa9')},
  };
  for (const CutCase& c : cases) {
    char field[8];
    // Leaves no zero in the field, so a missing terminator cannot go unnoticed.
    std::memset(field, 'Z', sizeof field);
    CopyField(field, c.text);
    EXPECT_EQ(std::string(field), c.expected) << c.name;
  }
}

TEST(CopyField, PointerFormsAndWideFields) {
  char field[4] = {'x', 'x', 'x', 'x'};
  CopyField(field, static_cast<const char*>(nullptr));
  EXPECT_STREQ(field, "");

  CopyField(nullptr, 4, "abc");  // nothing to write into: no crash
  char untouched[2] = {'q', 'q'};
  CopyField(untouched, 0, "abc");
  EXPECT_EQ(untouched[0], 'q');

  char16_t wide[4];
  CopyField(wide, std::u16string_view(u"abcdef"));
  EXPECT_EQ(std::u16string(wide), u"abc");
  // The explicit length keeps the zero inside the view; without it the view would already end
  // after "a".
  CopyField(wide, std::u16string_view(u"a\0bc", 4));
  EXPECT_EQ(std::u16string(wide), u"a");
}

}  // namespace
