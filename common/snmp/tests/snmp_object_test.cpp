/*
 * Checks how a value descriptor becomes text, how OIDs are parsed and written back, and how errors
 * are worded, all without sending anything. The helpers build descriptors for the library's
 * C-style structures, and SNMPObject::SetValue takes them in before ValueText or FullText renders
 * them. Expected texts are compared exactly, so the tables below fix the output format down to
 * padding and separators. The last tests cover exception texts with their causes and the lookups
 * for status and PDU type names.
 */
#include "common/include/snmp/SNMPObject.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/include/snmp/SNMPException.h"
#include "common/include/snmp/SNMPSession.h"

namespace {

// Fills a descriptor that points into the vector and copies nothing, so the vector must outlive
// its use. The const_cast is there only because the pointer field is not const.
SnmpValueDesc Octets(int32_t syntax, const std::vector<uint8_t>& bytes) {
  SnmpValueDesc v;
  v.syntax = syntax;
  v.value.string.len = static_cast<uint32_t>(bytes.size());
  v.value.string.ptr = const_cast<uint8_t*>(bytes.data());
  return v;
}

SnmpValueDesc Unsigned(int32_t syntax, uint32_t value) {
  SnmpValueDesc v;
  v.syntax = syntax;
  v.value.uNumber = value;
  return v;
}

// Uses a new object for each value, so no text or raw flag carries over from the case before.
std::string Render(const SnmpValueDesc& v) {
  SNMPObject o("1.3.6.1.2.1.1.5.0");
  o.SetValue(v);
  return o.ValueText();
}

TEST(SNMPObject, ValuesRenderExactly) {
  const std::vector<uint8_t> prn = {'P', 'R', 'N', '\r', '\n'};
  const std::vector<uint8_t> raw = {0x00, 0x1F, 0xA0};
  const std::vector<uint8_t> none;
  const std::vector<uint8_t> ip = {192, 168, 1, 20};
  const std::vector<uint8_t> tab = {'a', '\t', 'b'};
  const std::vector<uint8_t> high = {'a', 0x7F};
  const std::vector<uint8_t> letter = {'A'};
  const std::vector<uint8_t> nsap = {1, 2};
  SnmpValueDesc minusOne;
  minusOne.syntax = kSnmpSyntaxInteger;
  minusOne.value.sNumber = -1;
  SnmpValueDesc c64;
  c64.syntax = kSnmpSyntaxCounter64;
  // The two halves form one 64-bit number: 1 * 2^32 + 0 = 4294967296, the smallest value that
  // needs the high half.
  c64.value.hNumber.hipart = 1;
  c64.value.hNumber.lopart = 0;
  SnmpValueDesc null;
  null.syntax = kSnmpSyntaxNull;
  SnmpValueDesc odd;
  odd.syntax = 99;
  SnmpValueDesc end;
  end.syntax = kSnmpSyntaxEndOfMibView;
  SnmpValueDesc noObject;
  noObject.syntax = kSnmpSyntaxNoSuchObject;
  SnmpValueDesc noInstance;
  noInstance.syntax = kSnmpSyntaxNoSuchInstance;
  SnmpValueDesc oid;
  oid.syntax = kSnmpSyntaxOid;
  // The conversion allocates the OID inside the descriptor, which is why it is freed at the end of
  // the test, after the last case has used it.
  ASSERT_EQ(SnmpStrToOid("1.3.6.1.4.1.11.2.3.9.1", &oid.value.oid), kSnmpSuccess);

  // CR and LF count as printable, but a tab or DEL turns the whole string into hex: a, tab, b
  // gives 610962. TimeTicks are hundredths of a second, written as
  // days,hours:minutes:seconds.hundredths. 366199 is 3661.99 seconds, so 0,1:1:1.99. Only the
  // hundredths are padded, so 105 ends in 1.05, and a zero there is written as 000.
  struct Case {
    const char* what;
    SnmpValueDesc value;
    std::string text;
  } cases[] = {
      {"printable with line end", Octets(kSnmpSyntaxOctetString, prn), "PRN\r\n"},
      {"not printable", Octets(kSnmpSyntaxOctetString, raw), "001FA0"},
      {"tab is not printable", Octets(kSnmpSyntaxOctetString, tab), "610962"},
      {"DEL is not printable", Octets(kSnmpSyntaxOctetString, high), "617F"},
      {"zero octets", Octets(kSnmpSyntaxOctetString, none), ""},
      {"Opaque in hex", Octets(kSnmpSyntaxOpaque, raw), "001FA0"},
      {"BIT STRING printable", Octets(kSnmpSyntaxBitString, letter), "A"},
      {"IpAddress", Octets(kSnmpSyntaxIpAddress, ip), "192.168.1.20"},
      {"IpAddress without octets", Octets(kSnmpSyntaxIpAddress, none), ""},
      {"NsapAddress", Octets(kSnmpSyntaxNsapAddress, nsap), "1.2"},
      {"INTEGER -1", minusOne, "-1"},
      {"Counter32 maximum", Unsigned(kSnmpSyntaxCounter32, 4294967295u), "4294967295"},
      {"Gauge32", Unsigned(kSnmpSyntaxGauge32, 75), "75"},
      {"UInteger32", Unsigned(kSnmpSyntaxUInteger32, 7), "7"},
      {"Counter64 2^32", c64, "4294967296"},
      {"TimeTicks 0", Unsigned(kSnmpSyntaxTimeTicks, 0), "0,0:0:0.000"},
      {"TimeTicks 105", Unsigned(kSnmpSyntaxTimeTicks, 105), "0,0:0:1.05"},
      {"TimeTicks 8640012", Unsigned(kSnmpSyntaxTimeTicks, 8640012), "1,0:0:0.12"},
      {"TimeTicks with two-digit hundredths and hours", Unsigned(kSnmpSyntaxTimeTicks, 366199), "0,1:1:1.99"},
      {"TimeTicks maximum", Unsigned(kSnmpSyntaxTimeTicks, 4294967295u), "497,2:27:52.95"},
      {"NULL", null, "null"},
      {"OBJECT IDENTIFIER", oid, "1.3.6.1.4.1.11.2.3.9.1"},
      {"noSuchObject", noObject, "no such object"},
      {"noSuchInstance", noInstance, "no such instance"},
      {"endOfMibView", end, "end of mib"},
      {"unknown syntax", odd, "not printable (99)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(c.value), c.text) << c.what;
  SnmpFreeDescriptor(kSnmpSyntaxOid, &oid.value.oid);
}

TEST(SNMPObject, RawValueOfNoBytesIsEmptyAndPrintableValueReplacesRaw) {
  SNMPObject o("1.3.6.1");
  const std::vector<uint8_t> raw = {0xFF};
  o.SetValue(Octets(kSnmpSyntaxOctetString, raw));
  EXPECT_TRUE(o.isRaw);
  EXPECT_EQ(o.BytesLength(), 1u);
  const std::vector<uint8_t> text = {'o', 'k'};
  // The second value is set on the same object, so the flag and bytes left by 0xFF must give way
  // to the new text.
  o.SetValue(Octets(kSnmpSyntaxOctetString, text));
  EXPECT_FALSE(o.isRaw);
  EXPECT_EQ(o.ValueText(), "ok");
  // A raw value with no bytes can only come from a copy of an emptied object; it reads "empty".
  o.isRaw = true;
  o.bytes.clear();
  EXPECT_EQ(o.ValueText(), "empty");
}

TEST(SNMPObject, SyntaxClasses) {
  struct Case {
    // Several syntaxes share a class: 64 and 69 both give 10, and the null and exception syntaxes
    // give 11 together with the unknown 99. Only the syntax is set in the loop, so the class
    // depends on nothing else.
    int32_t syntax;
    int cls;
  } cases[] = {{2, 0}, {4, 1}, {68, 2}, {3, 3}, {70, 4}, {65, 5}, {66, 6}, {71, 7}, {67, 8},
               {6, 9}, {64, 10}, {69, 10}, {5, 11}, {128, 11}, {129, 11}, {130, 11}, {99, 11}};
  for (const Case& c : cases) {
    SNMPObject o;
    SnmpValueDesc v;
    v.syntax = c.syntax;
    o.SetValue(v);
    EXPECT_EQ(o.SyntaxClass(), c.cls) << c.syntax;
  }
}

TEST(SNMPObject, OidsRoundTripAndCopiesAreIndependent) {
  // These sit at the limits: the smallest OID, a second arc above 39, which is allowed only under
  // a first arc of 2, and 4294967295, the largest arc 32 bits can hold.
  for (const char* text : {"1.3.6.1.2.1.1.5.0", "0.0", "2.999.1", "1.3.6.1.4.1.4294967295"}) {
    SNMPObject o(text);
    EXPECT_EQ(o.OidText(), text);
  }
  // A leading dot is accepted but not kept, so this text does not come back as it was given.
  SNMPObject dotted(".1.3.6.1");
  EXPECT_EQ(dotted.OidText(), "1.3.6.1");

  SNMPObject a("1.3.6.1.2.1.1.5.0");
  const std::vector<uint8_t> prn = {'P', 'R', 'N', '1'};
  a.SetValue(Octets(kSnmpSyntaxOctetString, prn));
  EXPECT_EQ(a.FullText(), "1.3.6.1.2.1.1.5.0 = PRN1");
  SNMPObject b(a);
  // Changing a after the copy would show in b if the two shared their OID storage.
  a.SetOid("1.3.6.1.2.1.1.6.0");
  EXPECT_EQ(b.FullText(), "1.3.6.1.2.1.1.5.0 = PRN1");
  SNMPObject c;
  c = b;
  EXPECT_EQ(c.FullText(), "1.3.6.1.2.1.1.5.0 = PRN1");

  // Empty text removes the OID and raises nothing, unlike the malformed texts in the next test.
  a.SetOid("");
  EXPECT_FALSE(a.HasOid());
  EXPECT_EQ(a.OidText(), "");
  SNMPObject empty;
  EXPECT_EQ(empty.syntax, kSnmpSyntaxNull);
  EXPECT_EQ(empty.FullText(), " = null");
}

TEST(SNMPObject, BadOidTextRaisesAndLeavesNoOid) {
  // In turn: a letter as an arc, a name, a single arc, an arc one above the 32-bit maximum, and a
  // first arc above 2.
  for (const char* text : {"1.3.x", "iso.3.6", "1", "1.3.6.1.4294967296", "5.1"}) {
    // The object starts with a valid OID, so HasOid() being false afterwards shows that a failed
    // SetOid drops the old one and does not keep it.
    SNMPObject o("1.3.6");
    try {
      o.SetOid(text);
      ADD_FAILURE() << text << " accepted";
    } catch (const SNMPErrorException& e) {
      EXPECT_EQ(e.Message(), "Could not convert OID from string representation") << text;
      EXPECT_EQ(e.Code(), kSnmpErrOidInvalid);
    }
    EXPECT_FALSE(o.HasOid()) << text;
  }
}

TEST(SNMPException, Texts) {
  SNMPErrorException lookup("Could not get host by name", 99, "src/a.cpp(12) v1.0 Jan  1 2026 10:00:00");
  EXPECT_EQ(lookup.Text(), "error SNMP99: Could not get host by name. [src/a.cpp(12) v1.0 Jan  1 2026 10:00:00]");
  EXPECT_EQ(lookup.FullText(), lookup.Text());

  // With no code and no location, the prefix and the brackets are left out and only the closing
  // full stop is added.
  SNMPException plain("Something", "");
  EXPECT_EQ(plain.Text(), "Something.");

  SNMPErrorException caused("Could not create WinSNMP session", 99, "b.cpp(3) v1.0 d t", lookup.Clone());
  // The cause follows on its own line after four spaces, in the same form as its own Text().
  EXPECT_EQ(caused.FullText(),
            "error SNMP99: Could not create WinSNMP session. [b.cpp(3) v1.0 d t]\n    error SNMP99: Could not get "
            "host by name. [src/a.cpp(12) v1.0 Jan  1 2026 10:00:00]");

  std::string location = SnmpRaiseLocation("common/snmp/x.cpp", 42);
  // Only the start is compared, because the text after the version is not fixed here.
  EXPECT_EQ(location.rfind("common/snmp/x.cpp(42) v1.0 ", 0), 0u) << location;
  EXPECT_EQ(SnmpRaiseLocation("", 1), "");

  try {
    SNMP_RAISE("Wait failed", 5);
  } catch (const SNMPException& e) {  // caught by reference through the base
    EXPECT_EQ(e.Text().rfind("error SNMP5: Wait failed. [", 0), 0u) << e.Text();
  }
}

TEST(SnmpTables, StatusAndPduTypeTexts) {
  // Each table is probed at and just beyond its ends: 18 is the last status and 19 and -1 give
  // "?", while 159 and 168 lie on either side of the PDU types. A lookup therefore has to check
  // both bounds before it indexes.
  EXPECT_STREQ(ErrorStatusText(0), "No error");
  EXPECT_STREQ(ErrorStatusText(2), "No such name");
  EXPECT_STREQ(ErrorStatusText(5), "Generic error");
  EXPECT_STREQ(ErrorStatusText(18), "Inconsistent name");
  EXPECT_STREQ(ErrorStatusText(19), "?");
  EXPECT_STREQ(ErrorStatusText(-1), "?");
  EXPECT_STREQ(PduTypeName(160), "GET");
  EXPECT_STREQ(PduTypeName(164), "V1TRAP");
  EXPECT_STREQ(PduTypeName(167), "TRAP");
  EXPECT_STREQ(PduTypeName(159), "?");
  EXPECT_STREQ(PduTypeName(168), "?");
}

}  // namespace
