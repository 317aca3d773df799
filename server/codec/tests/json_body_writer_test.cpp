#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "server/codec/encodings.h"
#include "server/codec/json_body_writer.h"

namespace {

struct Body {
  std::vector<char> buffer;
  JsonBodyWriter writer;
  explicit Body(uint32_t capacity) : buffer(capacity + 1, '\0') { writer.Open(buffer.data(), capacity); }
  std::string text() const { return std::string(buffer.data()); }
};

TEST(JsonBodyWriterTest, BuildsNestedDocument) {
  Body body(1000);
  JsonBodyWriter& w = body.writer;
  w.Key("model");
  w.String("LaserJet M404");
  w.Key("total");
  w.Raw("12345");
  w.Key("neg");
  w.Int(-7);
  w.Key("supply");
  w.BeginArray();
  for (int i = 0; i < 2; ++i) {
    w.Element();
    w.BeginObject();
    w.Key("lvl");
    w.Int(i * 50);
    w.End();
  }
  w.End();
  w.Key("empty");
  w.BeginObject();
  w.End();
  EXPECT_EQ(w.Close(), 0u);
  EXPECT_EQ(body.text(),
            "{\"model\":\"LaserJet M404\",\"total\":12345,\"neg\":-7,\"supply\":[{\"lvl\":0},{\"lvl\":50}],"
            "\"empty\":{}}");
  EXPECT_EQ(w.length(), body.text().size());
}

// Texts without quote, backslash or control characters come out exactly as an unescaped writer
// would write them (same bytes, same MD5); the others are escaped so the body stays valid JSON.
TEST(JsonBodyWriterTest, StringEscaping) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text 123 \xc3\xa4\xe2\x82\xac <>&'/", "\"plain text 123 \xc3\xa4\xe2\x82\xac <>&'/\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\path", "\"C:\\\\path\""},
      {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
      {"\x01\x1f", "\"\\u0001\\u001f\""},
      {"", "\"\""},
  };
  for (const auto& [input, expected] : cases) {
    Body body(200);
    body.writer.Key("k");
    body.writer.String(input.c_str());
    EXPECT_EQ(body.writer.error(), 0u);
    EXPECT_EQ(body.text(), "{\"k\":" + expected) << input;
  }
}

TEST(JsonBodyWriterTest, StructureErrors) {
  {
    Body body(100);
    EXPECT_EQ(body.writer.Element(), 2u);  // element inside an object
  }
  {
    Body body(100);
    body.writer.Key("a");
    body.writer.BeginArray();
    EXPECT_EQ(body.writer.Key("b"), 3u);  // key inside an array
    // Once set, the error stays and nothing more is written.
    const std::string before = body.text();
    EXPECT_EQ(body.writer.End(), 3u);
    EXPECT_EQ(body.writer.Close(), 3u);
    EXPECT_EQ(body.text(), before);
  }
  {
    Body body(100);
    EXPECT_EQ(body.writer.End(), 5u);  // nothing open but the root
  }
  {
    Body body(1000);
    // Root plus 31 nested containers fill the 32-entry stack; the 33rd container fails.
    for (int i = 0; i < 31; ++i) ASSERT_EQ(body.writer.Key("k") | body.writer.BeginObject(), 0u) << i;
    EXPECT_EQ(body.writer.depth(), 31u);
    body.writer.Key("k");
    EXPECT_EQ(body.writer.BeginObject(), 4u);
    EXPECT_EQ(body.writer.depth(), 31u);
  }
  {
    Body body(100);
    body.writer.Key("k");
    body.writer.String("v");
    body.writer.Close();
    EXPECT_EQ(body.text(), "{\"k\":\"v\"}");
    // Close does not write when containers are still open.
    Body open(100);
    open.writer.Key("a");
    open.writer.BeginArray();
    EXPECT_EQ(open.writer.Close(), 0u);
    EXPECT_EQ(open.text(), "{\"a\":[");
  }
}

TEST(JsonBodyWriterTest, CapacityIsNeverExceeded) {
  for (uint32_t capacity : {0u, 1u, 5u, 8u, 9u, 10u, 11u}) {
    std::vector<char> buffer(capacity + 8, '\0');
    JsonBodyWriter w;
    w.Open(buffer.data(), capacity);
    w.Key("key");
    w.String("value");
    w.Close();
    const std::string full = "{\"key\":\"value\"}";
    const std::string text(buffer.data());
    EXPECT_EQ(text, full.substr(0, capacity)) << capacity;
    EXPECT_EQ(w.error(), capacity < full.size() ? 1u : 0u) << capacity;
    for (std::size_t i = capacity; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '\0') << capacity;
    // Every later call keeps error 1 and writes nothing.
    if (capacity < full.size()) {
      EXPECT_EQ(w.Raw("123"), 1u);
      EXPECT_EQ(std::string(buffer.data()), text);
    }
  }
}

// An escape that does not fit is cut at the capacity like any other byte.
TEST(JsonBodyWriterTest, EscapeAtTheEdge) {
  std::vector<char> buffer(16, '\0');
  JsonBodyWriter w;
  w.Open(buffer.data(), 8);
  w.Key("k");
  EXPECT_EQ(w.String("a\"b"), 1u);
  EXPECT_EQ(std::string(buffer.data()), "{\"k\":\"a\\");
}

}  // namespace

namespace {

// Whatever ASCII or UTF-8 text goes in, an independent JSON reader gets the same text back.
TEST(JsonBodyWriterTest, ReaderGetsTheTextBack) {
  std::mt19937 rng(4627);
  const char* samples[] = {"\xc3\xa4", "\xe2\x82\xac", "\xf0\x9f\x96\xa8"};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    for (int i = static_cast<int>(rng() % 40); i > 0; --i) {
      if (rng() % 5 == 0) {
        text += samples[rng() % 3];
      } else {
        text.push_back(static_cast<char>(1 + rng() % 127));
      }
    }
    std::vector<char> buffer(1024, '\0');
    JsonBodyWriter w;
    w.Open(buffer.data(), 1000);
    w.Key("k");
    w.String(text.c_str());
    ASSERT_EQ(w.Close(), 0u);
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    ASSERT_TRUE(reader->parse(buffer.data(), buffer.data() + w.length(), &root, &errors)) << errors << buffer.data();
    EXPECT_EQ(root["k"].asString(), text);
  }
}

}  // namespace
