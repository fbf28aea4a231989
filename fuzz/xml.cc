// The tolerant XML reader: any text parses or fails cleanly, and every element's offsets and
// child indices stay inside the document.

#include "shared/manage/xml.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shared/platform/text/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto doc = manage::XmlDocument::Parse(text);
  if (!doc) return 0;
  const manage::XmlElement& root = doc->Root();
  std::string_view inner = doc->InnerXml(root);
  if (inner.size() > size) std::abort();
  (void)doc->ChildText(root, "name");
  (void)doc->ChildInnerXml(root, "value");
  for (const manage::XmlElement* child : doc->Children(root, root.name)) {
    if (child->inner_begin > child->inner_end || child->inner_end > size) std::abort();
    (void)doc->InnerXml(*child);
  }
  platform::IgnoreError(manage::DecodeXml(text, "response"), "only a crash counts here");
  (void)manage::XmlEscape(root.text);
  return 0;
}
