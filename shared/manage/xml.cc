#include "shared/manage/xml.h"

#include <algorithm>
#include <cstdint>

#include "shared/platform/text/strings.h"
#include "shared/platform/text/utf8.h"

namespace manage {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsNameStart(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || u >= 0x80;
}

bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

using platform::HexDigitValue;

// Decodes the entity starting at s[i] == '&' into out and returns the index after it; an
// entity that is not recognised leaves out alone and returns i, so the caller keeps the "&".
std::size_t DecodeEntity(std::string_view s, std::size_t i, std::string& out) {
  std::size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    bool hex = j < s.size() && s[j] == 'x';
    if (hex) ++j;
    std::size_t digits = j;
    std::uint32_t cp = 0;
    bool too_big = false;
    while (j < s.size() && (hex ? HexDigitValue(s[j]) >= 0 : (s[j] >= '0' && s[j] <= '9'))) {
      std::uint32_t d = static_cast<std::uint32_t>(HexDigitValue(s[j]));
      if (!too_big) {
        cp = cp * (hex ? 16 : 10) + d;
        too_big = cp > 0x10FFFF;
      }
      ++j;
    }
    if (j == digits || j >= s.size() || s[j] != ';' || too_big) return i;
    platform::Utf8Append(out, cp);
    return j + 1;
  }
  // The known names are short: look no further than that, so many "&" stay cheap.
  std::size_t end = j;
  while (end < s.size() && end - j < 5 && IsNameChar(s[end])) ++end;
  if (end >= s.size() || s[end] != ';') return i;
  std::string_view name = s.substr(j, end - j);
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
  for (const auto& [entity, c] : kEntities) {
    if (name == entity) {
      out += c;
      return end + 1;
    }
  }
  return i;
}

std::string DecodeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      std::size_t next = DecodeEntity(s, i, out);
      if (next != i) {
        i = next;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

std::string LocalName(std::string_view name) {
  std::size_t colon = name.find(':');
  if (colon != std::string_view::npos && colon > 0 && colon + 1 < name.size()) {
    return std::string(name.substr(colon + 1));
  }
  return std::string(name);
}

}  // namespace

class XmlParser {
 public:
  explicit XmlParser(XmlDocument& doc) : doc_(doc), s_(doc.source_) {}

  platform::Err Run() {
    while (pos_ < s_.size()) {
      if (s_[pos_] != '<') {
        std::size_t lt = std::min(s_.find('<', pos_), s_.size());
        if (!stack_.empty()) Current().text += DecodeText(s_.substr(pos_, lt - pos_));
        pos_ = lt;
        continue;
      }
      platform::Err err = Markup();
      if (err) return err;
      if (done_) return nullptr;
    }
    if (doc_.elements_.empty()) return platform::NewError("EOF");
    // Whatever is still open ends with the text.
    while (!stack_.empty()) Close(s_.size());
    return nullptr;
  }

 private:
  XmlElement& Current() { return doc_.elements_[stack_.back()]; }

  platform::Err SyntaxError(std::string_view what) const {
    std::size_t line = 1 + std::count(s_.begin(), s_.begin() + std::min(pos_, s_.size()), '\n');
    return platform::NewError("XML syntax error on line " + std::to_string(line) + ": " +
                              std::string(what));
  }

  platform::Err UnexpectedEof() {
    pos_ = s_.size();
    return SyntaxError("unexpected EOF");
  }

  bool StartsWith(std::string_view prefix) const { return s_.substr(pos_).starts_with(prefix); }

  // Skips to just after terminator; false when the text ends first.
  bool SkipPast(std::string_view terminator) {
    std::size_t at = s_.find(terminator, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + terminator.size();
    return true;
  }

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  std::string_view ReadName() {
    std::size_t begin = pos_;
    if (pos_ < s_.size() && IsNameStart(s_[pos_])) {
      ++pos_;
      while (pos_ < s_.size() && IsNameChar(s_[pos_])) ++pos_;
    }
    return s_.substr(begin, pos_ - begin);
  }

  void Close(std::size_t inner_end) {
    doc_.elements_[stack_.back()].inner_end = inner_end;
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
  }

  // One piece of markup starting at "<".
  platform::Err Markup() {
    if (StartsWith("<?")) return SkipPast("?>") ? nullptr : UnexpectedEof();
    if (StartsWith("<!--")) return SkipPast("-->") ? nullptr : UnexpectedEof();
    if (StartsWith("<![CDATA[")) {
      std::size_t begin = pos_ + 9;
      pos_ = begin;
      if (!SkipPast("]]>")) return UnexpectedEof();
      if (!stack_.empty()) Current().text.append(s_.substr(begin, pos_ - 3 - begin));
      return nullptr;
    }
    if (StartsWith("<!")) return Directive();
    if (StartsWith("</")) return EndTag();
    return StartTag();
  }

  // A declaration such as <!DOCTYPE ...>, which may nest <...> and hold quoted text.
  platform::Err Directive() {
    int depth = 0;
    char quote = 0;
    for (++pos_; pos_ < s_.size(); ++pos_) {
      char c = s_[pos_];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '<') {
        ++depth;
      } else if (c == '>') {
        if (depth-- == 0) {
          ++pos_;
          return nullptr;
        }
      }
    }
    return UnexpectedEof();
  }

  platform::Err EndTag() {
    std::size_t tag_begin = pos_;
    pos_ += 2;
    std::string_view raw = ReadName();
    if (raw.empty()) return SyntaxError("expected element name after </");
    SkipSpace();
    if (pos_ >= s_.size()) return UnexpectedEof();
    if (s_[pos_] != '>') {
      return SyntaxError("invalid characters between </" + std::string(raw) + " and >");
    }
    ++pos_;
    if (stack_.empty()) return SyntaxError("unexpected end element </" + std::string(raw) + ">");
    // Elements left open inside the one being closed end here too.
    std::string name = LocalName(raw);
    while (!stack_.empty()) {
      bool match = Current().name == name;
      Close(tag_begin);
      if (match) break;
    }
    return nullptr;
  }

  platform::Err StartTag() {
    ++pos_;
    std::string_view raw = ReadName();
    if (raw.empty()) return SyntaxError("expected element name after <");
    XmlElement element;
    element.name = LocalName(raw);
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size()) return UnexpectedEof();
      char c = s_[pos_];
      if (c == '/') {
        ++pos_;
        if (pos_ >= s_.size()) return UnexpectedEof();
        if (s_[pos_] != '>') return SyntaxError("expected /> in element");
        ++pos_;
        element.inner_begin = element.inner_end = pos_;
        Add(std::move(element), false);
        return nullptr;
      }
      if (c == '>') {
        ++pos_;
        element.inner_begin = pos_;
        Add(std::move(element), true);
        return nullptr;
      }
      std::string_view attr = ReadName();
      if (attr.empty()) return SyntaxError("expected attribute name in element");
      SkipSpace();
      if (pos_ >= s_.size()) return UnexpectedEof();
      if (s_[pos_] != '=') {
        // A bare attribute stands for itself.
        element.attrs.emplace_back(LocalName(attr), std::string(attr));
        continue;
      }
      ++pos_;
      SkipSpace();
      if (pos_ >= s_.size()) return UnexpectedEof();
      std::string value;
      if (s_[pos_] == '"' || s_[pos_] == '\'') {
        char quote = s_[pos_++];
        std::size_t end = s_.find(quote, pos_);
        if (end == std::string_view::npos) return UnexpectedEof();
        value = DecodeText(s_.substr(pos_, end - pos_));
        pos_ = end + 1;
      } else {
        std::size_t begin = pos_;
        while (pos_ < s_.size() &&
               ((s_[pos_] >= 'a' && s_[pos_] <= 'z') || (s_[pos_] >= 'A' && s_[pos_] <= 'Z') ||
                (s_[pos_] >= '0' && s_[pos_] <= '9') || s_[pos_] == '_' || s_[pos_] == ':' ||
                s_[pos_] == '-')) {
          ++pos_;
        }
        value = std::string(s_.substr(begin, pos_ - begin));
      }
      element.attrs.emplace_back(LocalName(attr), std::move(value));
    }
  }

  void Add(XmlElement element, bool open) {
    std::size_t index = doc_.elements_.size();
    if (!stack_.empty()) Current().children.push_back(index);
    doc_.elements_.push_back(std::move(element));
    if (open) {
      stack_.push_back(index);
    } else if (stack_.empty()) {
      done_ = true;
    }
  }

  XmlDocument& doc_;
  std::string_view s_;
  std::size_t pos_ = 0;
  std::vector<std::size_t> stack_;
  bool done_ = false;
};

platform::Result<XmlDocument> XmlDocument::Parse(std::string text) {
  XmlDocument doc;
  doc.source_ = std::move(text);
  platform::Err err = XmlParser(doc).Run();
  if (err) return platform::Fail(err);
  return doc;
}

std::string_view XmlDocument::InnerXml(const XmlElement& element) const {
  return std::string_view(source_).substr(element.inner_begin,
                                          element.inner_end - element.inner_begin);
}

std::vector<const XmlElement*> XmlDocument::Children(const XmlElement& element,
                                                     std::string_view name) const {
  std::vector<const XmlElement*> out;
  for (std::size_t index : element.children) {
    if (elements_[index].name == name) out.push_back(&elements_[index]);
  }
  return out;
}

std::string XmlDocument::ChildText(const XmlElement& element, std::string_view name) const {
  std::vector<const XmlElement*> found = Children(element, name);
  return found.empty() ? std::string() : found.back()->text;
}

std::string XmlDocument::ChildInnerXml(const XmlElement& element, std::string_view name) const {
  std::vector<const XmlElement*> found = Children(element, name);
  return found.empty() ? std::string() : std::string(InnerXml(*found.back()));
}

platform::Result<XmlDocument> DecodeXml(std::string text, std::string_view name) {
  platform::Result<XmlDocument> doc = XmlDocument::Parse(std::move(text));
  if (!doc) return doc;
  if (doc->Root().name != name) {
    return platform::Fail(platform::NewError("expected element type <" + std::string(name) +
                                             "> but have <" + doc->Root().name + ">"));
  }
  return doc;
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace manage
