/*
 * Checks the XML decoder and the escaping helper against exact results. A table drives DecodeXml
 * through replies that must decode and replies that must fail, and a second test parses one
 * document and reads it back through the element accessors. Two further tests cover very deep or
 * truncated input and the escaping of markup characters.
 */
#include "shared/manage/xml.h"

#include <gtest/gtest.h>

#include <string>

namespace manage {
namespace {

struct DecodeCase {
  const char* what;
  std::string text;
  // Compared byte for byte, so white space, comments, CDATA and undecoded entities count.
  std::string inner;  // expected inner XML of the reply element
  // Empty means the text must decode; otherwise decoding must fail with exactly this text.
  std::string error;  // or the expected error
};

TEST(DecodeXmlTest, ReplyElementInnerXml) {
  const DecodeCase cases[] = {
      {"verbatim inner XML", "<vrkReply> <a x='1'>&amp;<!--c--><![CDATA[<]]></a>\n</vrkReply>",
       " <a x='1'>&amp;<!--c--><![CDATA[<]]></a>\n", ""},
      {"self-closed", "<vrkReply/>", "", ""},
      {"prolog, doctype and trailing data skipped",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY e \"<x>\">]> text <vrkReply>y</vrkReply>"
       "<vrkReply>second</vrkReply><broken",
       "y", ""},
      {"prefixed name", "<ns:vrkReply xmlns:ns=\"u\">z</ns:vrkReply>", "z", ""},
      {"missing end tag at the end", "<vrkReply><a>x</a>", "<a>x</a>", ""},
      {"missing inner end tag", "<vrkReply><a>x</vrkReply>", "<a>x", ""},
      {"stray end tag closes everything", "<vrkReply>x</b>rest</vrkReply>", "x", ""},
      {"unknown entity", "<vrkReply>&nbsp;</vrkReply>", "&nbsp;", ""},
      {"bare ampersand", "<vrkReply>a & b</vrkReply>", "a & b", ""},
      {"empty reply", "", "", "EOF"},
      {"no element", "just text", "", "EOF"},
      {"wrong first element", "<error code=\"5\">busy</error><vrkReply/>", "",
       "expected element type <vrkReply> but have <error>"},
      {"end tag first", "</vrkReply>", "",
       "XML syntax error on line 1: unexpected end element </vrkReply>"},
      {"not a name after <", "<vrkReply>\n< a/></vrkReply>", "",
       "XML syntax error on line 2: expected element name after <"},
      {"tag cut off", "<vrkReply><a b='1", "", "XML syntax error on line 1: unexpected EOF"},
      {"comment cut off", "<vrkReply><!-- x", "", "XML syntax error on line 1: unexpected EOF"},
  };
  for (const DecodeCase& c : cases) {
    platform::Result<XmlDocument> doc = DecodeXml(c.text, "vrkReply");
    if (c.error.empty()) {
      // Stops the test here, because the next check dereferences the document.
      ASSERT_TRUE(doc.has_value()) << c.what << ": " << platform::ErrorText(doc.error());
      EXPECT_EQ(doc->InnerXml(doc->Root()), c.inner) << c.what;
    } else {
      ASSERT_FALSE(doc.has_value()) << c.what;
      EXPECT_EQ(platform::ErrorText(doc.error()), c.error) << c.what;
    }
  }
}

// Known entities and valid character references are decoded, so "&lt;&#65;&#x42;&gt;" becomes
// "<AB>", while "&#xZZ;", "&foo;", "&#;" and a lone "&" stay as written.
TEST(DecodeXmlTest, TextAttributesAndChildren) {
  platform::Result<XmlDocument> doc = XmlDocument::Parse(
      "<r><v>a &lt;&#65;&#x42;&gt; &amp;&#xZZ; &foo; &#;&</v><v>last<i>skipped</i>!</v>"
      "<t k=\"&quot;q&quot;\" bare plain=x-1 /><n></n></r>");
  ASSERT_TRUE(doc.has_value()) << platform::ErrorText(doc.error());
  const XmlElement& root = doc->Root();
  std::vector<const XmlElement*> values = doc->Children(root, "v");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]->text, "a <AB> &&#xZZ; &foo; &#;&");
  // With two <v> children the last one wins, and its own text leaves out that of the nested <i>.
  EXPECT_EQ(doc->ChildText(root, "v"), "last!");
  EXPECT_EQ(doc->ChildInnerXml(root, "v"), "last<i>skipped</i>!");
  EXPECT_EQ(doc->ChildText(root, "missing"), "");
  const XmlElement* t = doc->Children(root, "t").at(0);
  using Attrs = std::vector<std::pair<std::string, std::string>>;
  // An attribute without a value gets its own name as the value.
  EXPECT_EQ(t->attrs, (Attrs{{"k", "\"q\""}, {"bare", "bare"}, {"plain", "x-1"}}));
  EXPECT_EQ(doc->ChildInnerXml(root, "n"), "");
}

TEST(DecodeXmlTest, HostileInputStaysBounded) {
  // Deep nesting closed by the end of the text: no recursion to run out of.
  std::string deep = "<vrkReply>";
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  platform::Result<XmlDocument> doc = DecodeXml(deep, "vrkReply");
  ASSERT_TRUE(doc.has_value());
  // Each "<a>" is 3 bytes and none is closed, so the inner XML runs to the end of the text:
  // 300,000 bytes.
  EXPECT_EQ(doc->InnerXml(doc->Root()).size(), 3u * 100000);

  // Every way of cutting a well-formed reply short must end in a value or an error.
  const std::string full =
      "<?xml version='1.0'?><!DOCTYPE d><vrkReply a=\"1\" b=c d><x>&amp;&#x41;<![CDATA[z]]>"
      "</x><!-- c --><y/></vrkReply>";
  // Both ends are included: the empty text and the whole reply.
  for (std::size_t n = 0; n <= full.size(); ++n) {
    platform::Result<XmlDocument> cut = DecodeXml(full.substr(0, n), "vrkReply");
    if (cut) {
      // Inner XML is part of the input, so it cannot be longer than the prefix given.
      EXPECT_LE(cut->InnerXml(cut->Root()).size(), n);
    }
  }
}

TEST(XmlEscapeTest, MarkupCharactersOnly) {
  EXPECT_EQ(XmlEscape("POOL_1-a.b"), "POOL_1-a.b");
  // The slash needs no escaping; with "<" and ">" replaced, the end tag is already plain text.
  EXPECT_EQ(XmlEscape("a</poolName><x>&\"'"), "a&lt;/poolName&gt;&lt;x&gt;&amp;&quot;&apos;");
}

}  // namespace
}  // namespace manage
