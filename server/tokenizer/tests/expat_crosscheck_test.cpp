// Cross-check with Expat: on documents inside the tokenizer's subset of XML (ASCII, UTF-8 declared,
// no document type declaration, no control characters), both must call a document well-formed or both
// must reject it. The corpus is a hand-written list plus documents built and then damaged by a seeded
// generator.
#include <expat.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "server/tokenizer/tests/tokenizer_test_util.h"

namespace {

// The whole document goes in as one final chunk, so an unfinished one such as "<a>" counts as an
// error instead of waiting for more input.
bool ExpatAccepts(const std::string& doc) {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  const bool ok = XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

const char* const kHandWritten[] = {
    "<a/>",
    "<a></a>",
    "<a>text &amp; more</a>",
    "<result><code>1</code><cmd_id>7</cmd_id></result>",
    "<?xml version=\"1.0\"?><a/>",
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a/>\n",
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><a/>",
    "<?xml version='1.0' standalone='no'?><a/>",
    "\xef\xbb\xbf<a/>",
    "<a k=\"v\" l='w'/>",
    "<a k = \"v\"></a>",
    "<a k=\"v\"l='w'/>",
    "<a k=v/>",
    "<a k=\"<\"/>",
    "<a k=\">\"/>",
    "<a k=\"&#65;&lt;\"/>",
    "<a><!-- comment --></a>",
    "<!-- before --><a/><!-- after -->",
    "<a><!-- a -- b --></a>",
    "<a><!----></a>",
    "<a><!---></a>",
    "<a><![CDATA[<not> & markup]]></a>",
    "<a><![CDATA[]]]]></a>",
    "<a><![CDATA[x]]></a>",
    "<a><?target data?></a>",
    "<a><?target?></a>",
    "<a><?target ?\?></a>",
    "<a><?xml x?></a>",
    "<?pi x?><a/>",
    "<a/><?pi x?>",
    "<a/>  \n",
    "<a/>x",
    "<a/><b/>",
    "<a><b></a></b>",
    "<a></b>",
    "<a></a >",
    "<a></ a>",
    "< a/>",
    "<a />",
    "<a/ >",
    "<1a/>",
    "<a-b.c_d:e/>",
    "<_a/>",
    "<:a/>",
    "<a>&#xD7FF;&#xE000;&#xFFFD;</a>",
    "<a>&#xD800;</a>",
    "<a>&#x110000;</a>",
    "<a>&#0;</a>",
    "<a>&unknown;</a>",
    "<a>&amp</a>",
    "<a>& </a>",
    "<a>&#x;</a>",
    "<a>&#;</a>",
    "",
    "   ",
    "<a>",
    "</a>",
    "text",
    "<a>\r\n</a>",
    "<a>\r</a>",
    "<?xml version=\"1.0\"?>",
    "<?xml version=\"1.0\"?><?xml version=\"1.0\"?><a/>",
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><a/>",
    "<?xml  version=\"1.0\"?><a/>",
    "<?xml version=\"1.0\" standalone=\"yes\" encoding=\"UTF-8\"?><a/>",
    "<?xmlfoo x?><a/>",
};

// Builds a random document from the subset's pieces.
class Generator {
 public:
  // An equal seed gives an equal run with the same standard library; the mapping done by
  // uniform_int_distribution may differ between libraries.
  explicit Generator(uint32_t seed) : random_(seed) {}

  std::string Document() {
    std::string doc;
    if (Chance(10)) doc += "\xef\xbb\xbf";
    if (Chance(40)) {
      doc += Pick({"<?xml version=\"1.0\"?>", "<?xml version='1.0' encoding='UTF-8'?>",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>"});
    }
    // Everything before this offset, the byte order mark and the declaration, is off limits to
    // Damage. The offset belongs to the latest document, so Damage has to run before the next call
    // of Document.
    prologEnd_ = doc.size();
    if (Chance(30)) doc += Misc();
    doc += Element(0);
    if (Chance(30)) doc += Misc();
    return doc;
  }

  // One random change after the declaration: delete, insert or repeat a byte.
  std::string Damage(std::string doc) {
    if (doc.size() <= prologEnd_) return doc;
    // With a 21-byte declaration and "<a/>" the size is 25, so Below(4) gives 0 to 3 and the
    // position falls in 21 to 24. The check above keeps Below from being called with 0.
    const size_t at = prologEnd_ + Below(doc.size() - prologEnd_);
    static const char kBytes[] = "<>/&;='\"!?-[]x #";
    switch (Below(3)) {
      case 0: doc.erase(at, 1); break;
      case 1: doc.insert(at, 1, kBytes[Below(sizeof(kBytes) - 1)]); break;
      default: doc.insert(at, 1, doc[at]); break;
    }
    return doc;
  }

 private:
  bool Chance(int percent) { return static_cast<int>(Below(100)) < percent; }
  // n must be at least 1: with 0 the upper bound n - 1 would wrap to the largest size_t.
  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
  std::string Pick(std::initializer_list<const char*> options) {
    return *(options.begin() + Below(options.size()));
  }
  std::string Misc() { return Pick({"<!-- note -->", "<?pi data?>", "\n", " "}); }
  std::string Text() {
    return Pick({"text", " ", "\n", "\t", "1", "&amp;", "&lt;", "&#65;", "&#x20AC;", "a>b", "&quot;'"});
  }

  // Builds an element recursively, closing it with the name it opened, so the undamaged result is
  // balanced. Calls at depth 4 put text in place of a child element, which limits nesting to five
  // levels.
  std::string Element(int depth) {
    const std::string name = Pick({"a", "code", "b:c", "_x", "d-1", "e.f"});
    std::string out = "<" + name;
    const int attributes = static_cast<int>(Below(3));
    for (int i = 0; i < attributes; ++i) {
      // Numbering the names keeps them distinct, since Expat refuses a repeated attribute.
      out += " k" + std::to_string(i) + (Chance(50) ? "=\"" : " = '");
      // The last byte written is the opening quote, and the same one must close the value; none of
      // the values contains a quote.
      const bool dq = out.back() == '"';
      out += Pick({"v", "", "1 2", "&amp;", "&#65;", ">"});
      out += dq ? "\"" : "'";
    }
    if (Chance(20)) return out + (Chance(50) ? "/>" : " />");
    out += ">";
    const int children = static_cast<int>(Below(4));
    for (int i = 0; i < children; ++i) {
      switch (Below(6)) {
        case 0: out += depth < 4 ? Element(depth + 1) : Text(); break;
        case 1: out += "<!-- c -->"; break;
        case 2: out += "<![CDATA[x<y]z]]>"; break;
        case 3: out += "<?p q?>"; break;
        // Values 4 and 5 both come here, so text makes up at least a third of the picks.
        default: out += Text(); break;
      }
    }
    return out + "</" + name + (Chance(10) ? " >" : ">");
  }

  std::mt19937 random_;
  size_t prologEnd_ = 0;
};

// Damage can step outside the subset; such documents are left out rather than compared.
bool InsideSubset(const std::string& doc) {
  // Gathers the text around CDATA sections, because "]]>" is legal as their end but not in
  // content: "a<![CDATA[x]]>b" leaves "ab".
  std::string outsideCdata;
  size_t at = 0;
  while (at < doc.size()) {
    const size_t open = doc.find("<![CDATA[", at);
    if (open == std::string::npos) {
      outsideCdata += doc.substr(at);
      break;
    }
    outsideCdata += doc.substr(at, open - at);
    const size_t close = doc.find("]]>", open);
    // An unclosed section takes in the rest of the document, so nothing after it counts as
    // content.
    if (close == std::string::npos) break;
    at = close + 3;
  }
  if (outsideCdata.find("]]>") != std::string::npos) return false;  // Expat forbids it in content
  // Character references to control characters: Expat refuses them, the tokenizer does not look.
  for (const char* ref : {"&#1;", "&#2;", "&#3;", "&#4;", "&#5;", "&#6;", "&#7;", "&#8;", "&#x1;", "&#x2;"}) {
    // Damage can make some of these from "&#65;": losing the 5 leaves "&#6;", losing the 6 leaves
    // "&#5;".
    if (doc.find(ref) != std::string::npos) return false;
  }
  return true;
}

TEST(ExpatCrossCheck, HandWrittenCorpus) {
  for (const char* doc : kHandWritten) {
    SCOPED_TRACE(doc);
    EXPECT_EQ(TokenizerAccepts(doc), ExpatAccepts(doc));
  }
}

TEST(ExpatCrossCheck, GeneratedAndDamagedCorpus) {
  Generator generator(20240101);
  int compared = 0;
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string doc = generator.Document();
    if (i % 2 == 1) doc = generator.Damage(doc);
    if (!InsideSubset(doc)) continue;
    ++compared;
    const bool expat = ExpatAccepts(doc);
    accepted += expat ? 1 : 0;
    EXPECT_EQ(TokenizerAccepts(doc), expat) << "document: " << doc;
  }
  // Both kinds must be well represented for the comparison to mean anything.
  EXPECT_GT(compared, 3000);
  // The count follows Expat's verdicts: for 3600 compared documents it must lie between 901 and
  // 3239.
  EXPECT_GT(accepted, compared / 4);
  EXPECT_LT(accepted, compared * 9 / 10);
}

}  // namespace
