// ReadServerAnswer over whole answers of the command poll and the serial lookup.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/tokenizer/server_answer.h"

namespace {

// Zero-fills first, because ReadServerAnswer writes just the fields whose elements it meets; a
// zero in a test therefore means that nothing was stored or that a zero was read.
ServerAnswer Read(const std::string& text) {
  ServerAnswer a;
  std::memset(&a, 0, sizeof(a));
  EXPECT_EQ(ReadServerAnswer(text.c_str(), a), 1);
  return a;
}

TEST(ReadServerAnswer, CommandPollAnswer) {
  const ServerAnswer a = Read(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<result>\r\n  <code>1</code>\n  <cmd_id>7</cmd_id>\n"
      "  <cmd>2</cmd>\n  <prt_serial>CN12&amp;34</prt_serial><prt_ip>10.0.0.5</prt_ip>\n"
      "  <data>AAEC/w==</data><fw_ver>12</fw_ver><fw_size>-4</fw_size><fw_up_yn>Y</fw_up_yn>\n"
      "  <cur_date>2024-01-02 03:04:05</cur_date><req_interval>5</req_interval>"
      "<dev_serial>KV&#65;1</dev_serial>\n</result>\n");
  EXPECT_EQ(a.code, 1);
  EXPECT_EQ(a.cmdId, 7);
  EXPECT_EQ(a.cmd, 2);
  EXPECT_STREQ(a.prtSerial, "CN12&34");
  EXPECT_STREQ(a.prtIp, "10.0.0.5");
  EXPECT_STREQ(a.data, "AAEC/w==");
  EXPECT_EQ(a.fwVer, 12);
  EXPECT_EQ(a.fwSize, -4);
  EXPECT_EQ(a.fwUpYn, 1u);
  EXPECT_STREQ(a.curDate, "2024-01-02 03:04:05");
  EXPECT_EQ(a.reqIntervalMs, 5000);
  // The reference splits the text into "KV", "A" and "1", which have to be joined in one value.
  EXPECT_STREQ(a.devSerial, "KVA1");
  EXPECT_EQ(a.reserved, 0u);
}

TEST(ReadServerAnswer, EdgeCases) {
  EXPECT_EQ(Read("<result><CODE>1</CODE></result>").code, 1);          // names ignore case
  EXPECT_EQ(Read("<result><code id=\"x\">1</code></result>").code, 0);  // attribute: value ignored
  EXPECT_EQ(Read("<r><fw_up_yn>y</fw_up_yn></r>").fwUpYn, 0u);
  EXPECT_EQ(Read("<r><fw_up_yn>Y </fw_up_yn></r>").fwUpYn, 0u);
  EXPECT_EQ(Read("<code>3</code>").code, 3);                              // the root itself as a leaf
  EXPECT_EQ(Read("<a><b><c><code>4</code></c></b></a>").code, 4);         // nesting does not matter
  // The start of x replaces the key and its end clears it, so the end of code finds no key.
  EXPECT_EQ(Read("<r><code>1<x/></code></r>").code, 0);                   // not a leaf
  EXPECT_EQ(Read("<r><code><![CDATA[12]]></code></r>").code, 12);
  EXPECT_EQ(Read("<r><code>9</cmd></r>").code, 0);                        // mismatch: nothing stored
  // 99999999 times 1000 is 99999999000, which exceeds INT32_MAX and is clamped after the 64-bit
  // multiplication.
  EXPECT_EQ(Read("<r><req_interval>99999999</req_interval></r>").reqIntervalMs, INT32_MAX);
  // Of the 14 nines only 12 are taken in, which is still far above the 32-bit range.
  EXPECT_EQ(Read("<r><cmd>99999999999999</cmd></r>").cmd, INT32_MAX);
  EXPECT_EQ(Read("<r><code>-2</code></r>").code, -2);
  // References that stand for several bytes arrive whole.
  EXPECT_STREQ(Read("<r><prt_serial>&#233;&#x20AC;</prt_serial></r>").prtSerial, "\xc3\xa9\xe2\x82\xac");
}

TEST(ReadServerAnswer, NonXmlAndBrokenAnswersLeaveZeros) {
  for (const char* text : {"", "{\"code\":1}", "code=1", "<html><body>500</body>", "<r><code>1",
                           "\x01\xff<<<>>>", "<r><code>&bogus;1</code></r>"}) {
    SCOPED_TRACE(text);
    const ServerAnswer a = Read(text);
    // Values are stored at an end tag, so "<r><code>1" leaves the field at 0 although its digit
    // was read.
    EXPECT_EQ(a.code, 0);
  }
  ServerAnswer a;
  // The null check comes before any access to the answer, so it can be left unfilled here.
  EXPECT_EQ(ReadServerAnswer(nullptr, a), 1);
}

TEST(ReadServerAnswer, TextFieldsAreCutToTheirArrays) {
  const std::string longSerial(200, 'S');
  const ServerAnswer a = Read("<r><prt_serial>" + longSerial + "</prt_serial><data>" + std::string(2000, 'd') +
                              "</data></r>");
  EXPECT_EQ(std::strlen(a.prtSerial), 63u);
  // The 2000 bytes are cut twice: to 1023 in the value buffer, then to 127 plus the NUL in the
  // field.
  EXPECT_EQ(std::strlen(a.data), 127u);
  // A cut never ends inside a UTF-8 sequence: 62 ASCII bytes, then a 2-byte character that cannot fit.
  const ServerAnswer b = Read("<r><dev_serial>" + std::string(62, 'a') + "\xc3\xa9</dev_serial></r>");
  EXPECT_EQ(std::strlen(b.devSerial), 62u);
}

TEST(ReadServerAnswer, DeepNestingHitsTheStackAndStaysBounded) {
  std::string text;
  // Each name takes 8 bytes with its NUL, so 2000 levels would need 16000 bytes against a stack of
  // 5000; it is full after about 625.
  for (int i = 0; i < 2000; ++i) text += "<element>";
  text += "<code>1</code>";
  const ServerAnswer a = Read(text);
  EXPECT_EQ(a.code, 0);  // the stack filled up long before
}

}  // namespace
