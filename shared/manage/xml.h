#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/platform/text/error.h"

namespace manage {

// One element of a parsed document. Names are local names (a "prefix:" is dropped).
struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;  // values with entities decoded
  std::string text;  // the element's own character data (not its children's), decoded
  std::vector<std::size_t> children;  // indices into the document's element list
  std::size_t inner_begin = 0;        // the inner XML as offsets into the source text
  std::size_t inner_end = 0;
};

// The first element of an XML text and everything inside it, read leniently, the way the
// host's command-file services are answered: an element left open is closed where an end tag
// of an outer element appears or at the end of the text; an end tag that matches no open
// element closes every open one; "&" that does not start a known entity (lt, gt, amp, apos,
// quot, &#N; or &#xH;) is kept as text; unquoted or missing attribute values are accepted.
// Text, comments, processing instructions and declarations before the first element are
// skipped, and nothing after its end is read. The reader keeps its own stack, so deep nesting
// cannot exhaust the call stack.
class XmlDocument {
 public:
  // Fails with "EOF" when the text holds no element, and with "XML syntax error on line N: ..."
  // for markup that cannot be read (a "<" not followed by a name, a tag cut off by the end).
  static platform::Result<XmlDocument> Parse(std::string text);

  const XmlElement& Root() const { return elements_.front(); }

  // The source text between the element's start tag and its end tag, byte for byte.
  std::string_view InnerXml(const XmlElement& element) const;

  // The children of element with the given name, in document order.
  std::vector<const XmlElement*> Children(const XmlElement& element, std::string_view name) const;

  // The text of the last child with the given name; empty when there is none.
  std::string ChildText(const XmlElement& element, std::string_view name) const;

  // The inner XML of the last child with the given name; empty when there is none.
  std::string ChildInnerXml(const XmlElement& element, std::string_view name) const;

 private:
  std::string source_;
  std::vector<XmlElement> elements_;  // elements_[0] is the root
  friend class XmlParser;
};

// Parses text and requires its first element to be called name; otherwise fails with
// "expected element type <name> but have <other>".
platform::Result<XmlDocument> DecodeXml(std::string text, std::string_view name);

// Escapes text for use as XML character data or attribute value: & < > " ' become entities.
std::string XmlEscape(std::string_view text);

}  // namespace manage
