/*
 * Writes JSON text from nlohmann values, reads it back, and backs the decoding into records. Input
 * passes a depth check and UTF-8 repair; then the library's event parser feeds OrderedBuilder,
 * which assembles an ordered tree, and exceptions become short error texts. JsonParse stops after
 * the first value, while JsonParseWhole also refuses what follows it. Decode hands the tree to a
 * reader that notes type errors in a DecodeState, and RecordReader sends a key to its field.
 * Writing walks the tree with a stack of its own.
 */
#include "shared/platform/json/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "shared/platform/text/quote.h"
#include "shared/platform/text/utf8.h"

namespace platform {
namespace {

// Nesting deeper than this is refused; the limit also keeps the recursive walks here bounded.
constexpr int kMaxDepth = 10000;

// Returns false for an array or object, with nothing written, so that the caller opens it instead.
// Kinds without a JSON form of their own here, such as binary, come out as null.
template <class J>
bool AppendScalar(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return false;
    case nlohmann::json::value_t::boolean:
      out.append(v.template get<bool>() ? "true" : "false");
      return true;
    case nlohmann::json::value_t::number_integer:
      out.append(std::to_string(v.template get<std::int64_t>()));
      return true;
    case nlohmann::json::value_t::number_unsigned:
      out.append(std::to_string(v.template get<std::uint64_t>()));
      return true;
    case nlohmann::json::value_t::number_float:
      out.append(JsonFloat(v.template get<double>()));
      return true;
    case nlohmann::json::value_t::string:
      AppendJsonString(out, v.template get_ref<const std::string&>());
      return true;
    default:
      out.append("null");
      return true;
  }
}

// Writes without recursion, so deeply nested values cannot exhaust the stack.
template <class J>
void AppendAny(std::string& out, const J& root) {
  // One open container: it is the next child to write, and first holds back the comma before the
  // first child.
  struct Frame {
    const J* node;
    typename J::const_iterator it;
    bool first;
  };
  std::vector<Frame> stack;
  auto open = [&](const J& v) {
    // A scalar is finished at once and adds no frame, so a scalar root leaves the stack empty and
    // the loop below does not run.
    if (AppendScalar(out, v)) return;
    out.push_back(v.is_array() ? '[' : '{');
    stack.push_back({&v, v.cbegin(), true});
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.node->cend()) {
      out.push_back(f.node->is_array() ? ']' : '}');
      stack.pop_back();
      continue;
    }
    if (!f.first) out.push_back(',');
    f.first = false;
    if (f.node->is_object()) {
      AppendJsonString(out, f.it.key());
      out.push_back(':');
    }
    const J& child = *f.it;
    ++f.it;
    open(child);  // may grow the stack: f is not used after this
  }
}

// Copies with a work list of source and target pairs. Targets are raw pointers into the new tree,
// so a container must have its final size before pointers to its children are pushed.
template <class To>
void CopyIterative(const nlohmann::ordered_json& from, To& to) {
  std::vector<std::pair<const nlohmann::ordered_json*, To*>> work{{&from, &to}};
  while (!work.empty()) {
    auto [s, d] = work.back();
    work.pop_back();
    switch (s->type()) {
      case nlohmann::json::value_t::array:
        *d = To::array();
        // Sized up front, since growing the array later would move elements that the work list
        // already points to.
        d->template get_ref<typename To::array_t&>().resize(s->size());
        for (std::size_t i = 0; i < s->size(); ++i) work.push_back({&(*s)[i], &(*d)[i]});
        break;
      case nlohmann::json::value_t::object:
        *d = To::object();
        if constexpr (std::is_same_v<To, nlohmann::ordered_json>) {
          // Insert every key first: the ordered map's slots move while it grows. The source's
          // keys are distinct, so they are appended without the map's lookup (a scan per key).
          auto& members = d->template get_ref<typename To::object_t&>();
          members.reserve(s->size());
          for (auto it = s->cbegin(); it != s->cend(); ++it)
            members.emplace_back(it.key(), nullptr);
          auto dit = d->begin();
          for (auto it = s->cbegin(); it != s->cend(); ++it, ++dit) work.push_back({&*it, &*dit});
        } else {
          // The target is a node-based map here, so inserting a key does not move the values
          // inserted before it, and their addresses can be pushed at once.
          for (auto it = s->cbegin(); it != s->cend(); ++it)
            work.push_back({&*it, &(*d)[it.key()]});
        }
        break;
      case nlohmann::json::value_t::boolean:
        *d = s->template get<bool>();
        break;
      case nlohmann::json::value_t::number_integer:
        *d = s->template get<std::int64_t>();
        break;
      case nlohmann::json::value_t::number_unsigned:
        *d = s->template get<std::uint64_t>();
        break;
      case nlohmann::json::value_t::number_float:
        *d = s->template get<double>();
        break;
      case nlohmann::json::value_t::string:
        *d = s->template get_ref<const std::string&>();
        break;
      default:
        *d = nullptr;
    }
  }
}

// Builds the parsed value exactly as nlohmann's own DOM reader does (a repeated key keeps its
// first place and takes its last value), but finds a repeated key through a hash index of its
// object once the object has more than a few members: the ordered map's own insert scans every
// member before it, which made a body of one large object take time quadratic in its size.
class OrderedBuilder {
 public:
  using J = nlohmann::ordered_json;
  explicit OrderedBuilder(J& root) : root_(root) {}

  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(J::number_integer_t v) { return Put(v); }
  bool number_unsigned(J::number_unsigned_t v) { return Put(v); }
  // The second argument is the number's source text, which is not kept.
  bool number_float(J::number_float_t v, const J::string_t&) { return Put(v); }
  bool string(J::string_t& v) { return Put(std::move(v)); }
  bool binary(J::binary_t& v) { return Put(std::move(v)); }
  // The size argument is ignored, as JSON text does not announce how many members follow.
  bool start_object(std::size_t) { return Open(J::value_t::object); }
  bool start_array(std::size_t) { return Open(J::value_t::array); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  // Picks the slot that the next value will fill: the existing member for a repeated key, or a new
  // null member. {"a":1,"b":2,"a":3} therefore ends as a = 3, b = 2.
  bool key(J::string_t& k) {
    Frame& f = open_.back();
    // The ordered map's own vector: its members by position, appended without a lookup.
    auto& members = static_cast<J::object_t::Container&>(f.value->get_ref<J::object_t&>());
    if (members.size() < kScanned) {
      for (auto& m : members) {
        if (m.first == k) {
          member_ = &m.second;
          return true;
        }
      }
    } else {
      // Built once, when a key arrives with eight members present, from all of them. After that
      // each new key is added below, which keeps index and members in step.
      if (f.index.empty()) {
        for (std::size_t i = 0; i < members.size(); ++i) f.index.emplace(members[i].first, i);
      }
      // members.size() is the position that the new member gets from the append below. The index
      // copies k, so k can still be moved from afterwards.
      auto [at, added] = f.index.try_emplace(k, members.size());
      if (!added) {
        member_ = &members[at->second].second;
        return true;
      }
    }
    members.emplace_back(std::move(k), nullptr);
    // Taken after the append, because growth can move the members.
    member_ = &members.back().second;
    return true;
  }

  // Errors leave as the exceptions the DOM reader throws, with the same positions and texts.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    // Thrown with its concrete type, which the catch clauses of JsonParse use to tell syntax
    // errors from other failures.
    throw e;
  }

 private:
  // Below this many members a key is compared with each one, and no hash index is made.
  static constexpr std::size_t kScanned = 8;
  struct Frame {
    J* value;
    std::unordered_map<std::string, std::size_t> index;  // key -> member, once past kScanned
  };

  // The new value goes where the open container wants it: appended to an array, or as the value
  // of the member whose key came last. Only the innermost open container ever grows, so the
  // pointers to the outer ones stay valid.
  template <class V>
  J* Place(V&& v) {
    // No open container means that this is the top-level value.
    if (open_.empty()) {
      root_ = J(std::forward<V>(v));
      return &root_;
    }
    J& top = *open_.back().value;
    if (top.is_array()) {
      auto& items = top.get_ref<J::array_t&>();
      items.emplace_back(std::forward<V>(v));
      return &items.back();
    }
    *member_ = J(std::forward<V>(v));
    return member_;
  }
  template <class V>
  bool Put(V&& v) {
    Place(std::forward<V>(v));
    return true;
  }
  bool Open(J::value_t kind) {
    // A bare kind constructs an empty container of that kind. Its address goes on the stack, so
    // that later keys and values land in it.
    J* v = Place(kind);
    open_.push_back({v, {}});
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  J& root_;
  // The path from the root to the innermost container, which is last.
  std::vector<Frame> open_;
  // Where the value after the latest key goes. Keys of a nested object overwrite it, which is
  // fine: the nested object was already placed, and the outer object's next key sets it anew.
  J* member_ = nullptr;
};

// A byte as syntax error messages quote it: 'x', escaped as inside a quoted string.
std::string QuoteChar(unsigned char c) {
  // Both quote characters are handled by hand because Quote escapes for double quotes, while the
  // result stands in single ones.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string one;
  Utf8Append(one, c);
  // The outer double quotes are cut off below and replaced by single ones.
  std::string q = Quote(one);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size;
    char32_t r = Utf8Decode(s.substr(i), &size);
    // The size tells a bad byte from a real U+FFFD, which decodes to the same rune but takes three
    // bytes.
    if (r == kRuneError && size == 1) return false;
    i += size;
  }
  return true;
}

// Each bad byte becomes the three bytes of U+FFFD, so the result can be longer than the input and
// its positions may differ. Valid sequences are copied unchanged.
std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size;
    char32_t r = Utf8Decode(s.substr(i), &size);
    if (r == kRuneError && size == 1) {
      Utf8Append(out, kRuneError);
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Checks the nesting depth of the first value.
bool TooDeep(std::string_view s) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // 10000 open containers pass, and the next one is refused.
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      // The first value is closed, so whatever follows it does not count. A stray closing bracket
      // also ends the scan here.
      if (--depth <= 0) return false;
    } else if (depth == 0 && !IsJsonSpace(c)) {
      return false;
    }
  }
  return false;
}

// Derives the context from the wording of nlohmann's message, so it depends on those phrases. The
// lexer's phrases are tested first, because such a message also names what was being parsed: a bad
// string inside an object key should read "in string literal", not as a missing key.
std::string SyntaxErrorText(const std::string& what, unsigned char c) {
  std::string context = "looking for beginning of value";
  if (what.find("invalid string") != std::string::npos) {
    context = "in string literal";
  } else if (what.find("invalid number") != std::string::npos) {
    context = "in numeric literal";
  } else if (what.find("invalid literal") != std::string::npos) {
    context = "looking for beginning of value";
  } else if (what.find("parsing object key") != std::string::npos) {
    context = "looking for beginning of object key string";
  } else if (what.find("parsing object separator") != std::string::npos) {
    context = "after object key";
  } else if (what.find("parsing object -") != std::string::npos) {
    context = "after object key:value pair";
  } else if (what.find("parsing array -") != std::string::npos) {
    context = "after array element";
  }
  return "invalid character " + QuoteChar(c) + " " + context;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Where the first value of text ends, for a text whose first value is known to be valid JSON.
std::size_t FirstValueEnd(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsJsonSpace(s[i])) ++i;
  if (i == s.size()) return i;
  const char c = s[i];
  // The lengths of "true" and "null"; "false" is one longer. The spelling needs no check, as the
  // value has already been parsed.
  if (c == 't' || c == 'n') return i + 4;
  if (c == 'f') return i + 5;
  if (c == '-' || IsDigit(c)) {
    if (s[i] == '-') ++i;
    // A leading 0 is the whole integer part. For "01" the value ends after the 0, and
    // JsonParseWhole then reports the 1 as an extra character.
    if (i < s.size() && s[i] == '0') {
      ++i;
    } else {
      while (i < s.size() && IsDigit(s[i])) ++i;
    }
    if (i + 1 < s.size() && s[i] == '.' && IsDigit(s[i + 1])) {
      i += 2;
      while (i < s.size() && IsDigit(s[i])) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      // j looks ahead, and i follows only if the exponent has at least one digit.
      std::size_t j = i + 1;
      if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
      if (j < s.size() && IsDigit(s[j])) {
        while (j < s.size() && IsDigit(s[j])) ++j;
        i = j;
      }
    }
    return i;
  }
  // A string, object or array: its closing quote or bracket, skipping strings inside.
  int depth = 0;
  bool in_string = false;
  for (; i < s.size(); ++i) {
    const char d = s[i];
    if (in_string) {
      if (d == '\\') {
        ++i;
      } else if (d == '"') {
        in_string = false;
        // At depth 0 the string is itself the first value; deeper down it is just a part of it.
        if (depth == 0) return i + 1;
      }
    } else if (d == '"') {
      in_string = true;
    } else if (d == '{' || d == '[') {
      ++depth;
    } else if ((d == '}' || d == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return s.size();
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out.append("\\u00");
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    std::size_t size;
    char32_t r = Utf8Decode(s.substr(i), &size);
    // A byte that is not valid UTF-8 is written as an escape, while a real U+FFFD in the input is
    // copied as its three bytes.
    if (r == kRuneError && size == 1) {
      out.append("\\ufffd");
    } else if (r == 0x2028 || r == 0x2029) {
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  out.push_back('"');
}

// Gives the shortest digits that read back as the same number. With is32 the value is narrowed
// first, so 0.1f prints as 0.1 and not with the extra digits it has as a double.
std::string JsonFloat(double v, bool is32) {
  if (std::isnan(v) || std::isinf(v)) return "null";
  double abs = std::fabs(v);
  bool exp_form = false;
  // Zero is left out because it lies below 1e-6 and would otherwise get the exponent form.
  if (abs != 0) {
    if (is32) {
      auto f = static_cast<float>(abs);
      exp_form = f < 1e-6f || f >= 1e21f;
    } else {
      exp_form = abs < 1e-6 || abs >= 1e21;
    }
  }
  // Fixed form is used only for zero and from 1e-6 up to below 1e21, so the text stays far shorter
  // than the buffer.
  char buf[400];
  std::to_chars_result r;
  auto format = exp_form ? std::chars_format::scientific : std::chars_format::fixed;
  if (is32) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), format);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, format);
  }
  std::string out(buf, r.ptr);
  std::size_t n = out.size();
  // to_chars writes at least two exponent digits. Positive exponents begin at 21 here, so only
  // negative ones can have a leading zero to drop.
  if (exp_form && n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
    out.erase(n - 2, 1);  // "e-07" -> "e-7"
  }
  return out;
}

// The plain json type yields its keys sorted, the ordered one in insertion order.
void AppendJson(std::string& out, const nlohmann::json& v) { AppendAny(out, v); }
void AppendJson(std::string& out, const nlohmann::ordered_json& v) { AppendAny(out, v); }

std::string JsonWrite(const nlohmann::json& v) {
  std::string out;
  AppendAny(out, v);
  return out;
}

std::string JsonWrite(const nlohmann::ordered_json& v) {
  std::string out;
  AppendAny(out, v);
  return out;
}

Result<nlohmann::ordered_json> JsonParse(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && IsJsonSpace(text[start])) ++start;
  // Blank input has its own text, apart from "unexpected EOF" for a value that breaks off.
  if (start == text.size()) return Fail(NewError("EOF"));
  // Done before parsing, so that a tree that deep is not built at all.
  if (TooDeep(text.substr(start))) return Fail(NewError("exceeded max depth"));
  std::string replaced;
  std::string_view clean = text;
  // clean points into replaced, which is declared outside the try block because the catch clause
  // still reads clean.
  if (!ValidUtf8(text)) clean = replaced = ReplaceInvalidUtf8(text);
  try {
    nlohmann::ordered_json j;
    OrderedBuilder builder(j);
    // Not strict: reading stops after the first value.
    nlohmann::ordered_json::sax_parse(clean, &builder, nlohmann::json::input_format_t::json, false);
    return j;
  } catch (const nlohmann::json::parse_error& e) {
    // e.byte counts from 1. A value past the end means that the input ran out; otherwise the byte
    // before that count is the one to quote. Both refer to clean, whose positions can differ from
    // those in text.
    if (e.byte == 0 || e.byte > clean.size()) return Fail(NewError("unexpected EOF"));
    return Fail(NewError(SyntaxErrorText(e.what(), static_cast<unsigned char>(clean[e.byte - 1]))));
  } catch (const std::exception& e) {
    // Reached by failures other than syntax errors, such as a number too large for a double like
    // 1e999.
    return Fail(NewError(std::string("json: ") + e.what()));
  }
}

Result<nlohmann::ordered_json> JsonParseWhole(std::string_view text) {
  auto parsed = JsonParse(text);
  if (!parsed) {
    // Both ways of running out of input get the same text here, while other errors pass through
    // unchanged.
    const std::string why = parsed.error()->Error();
    if (why == "EOF" || why == "unexpected EOF") {
      return Fail(NewError("unexpected end of JSON input"));
    }
    return parsed;
  }
  // The parser does not hand back where it stopped, so the end is found by a second scan. That
  // scan relies on the successful parse above.
  std::size_t end = FirstValueEnd(text);
  while (end < text.size() && IsJsonSpace(text[end])) ++end;
  if (end < text.size()) {
    return Fail(NewError("invalid character " + QuoteChar(static_cast<unsigned char>(text[end])) +
                         " after top-level value"));
  }
  return parsed;
}

namespace json_detail {

// Integers split by how the parser stored them: a non-negative one is normally kUnsigned and a
// negative one kInteger, so a reader of whole numbers has to accept both.
NodeKind KindOf(const Node& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return NodeKind::kNull;
    case nlohmann::json::value_t::boolean:
      return NodeKind::kBool;
    case nlohmann::json::value_t::number_integer:
      return NodeKind::kInteger;
    case nlohmann::json::value_t::number_unsigned:
      return NodeKind::kUnsigned;
    case nlohmann::json::value_t::number_float:
      return NodeKind::kFloat;
    case nlohmann::json::value_t::string:
      return NodeKind::kString;
    case nlohmann::json::value_t::array:
      return NodeKind::kArray;
    case nlohmann::json::value_t::object:
      return NodeKind::kObject;
    default:
      return NodeKind::kOther;
  }
}

// Check the kind before calling these: get<bool>() and the string reference throw for a value of
// another kind.
bool BoolOf(const Node& j) { return j.get<bool>(); }
std::int64_t IntegerOf(const Node& j) { return j.get<std::int64_t>(); }
std::uint64_t UnsignedOf(const Node& j) { return j.get<std::uint64_t>(); }
double FloatOf(const Node& j) { return j.get<double>(); }
const std::string& StringOf(const Node& j) { return j.get_ref<const std::string&>(); }

// A null has no elements, so f is not called for it.
void ForEachElement(const Node& j, const std::function<void(const Node&)>& f) {
  for (const auto& e : j) f(e);
}

void ForEachMember(const Node& j, const std::function<void(const std::string&, const Node&)>& f) {
  // it.key() is valid for objects only and throws for an array.
  for (auto it = j.cbegin(); it != j.cend(); ++it) f(it.key(), *it);
}

Err Decode(std::string_view text, bool whole,
           const std::function<void(const Node&, DecodeState&)>& read) {
  auto parsed = whole ? JsonParseWhole(text) : JsonParse(text);
  if (!parsed) return parsed.error();
  DecodeState st;
  // The reader reports through st instead of stopping, so fields after a bad one are still filled
  // even though an error is returned.
  read(*parsed, st);
  if (!st.first_error.empty()) return NewError(st.first_error);
  return nullptr;
}

// Copying into plain json sorts the keys; the overload below keeps their order.
void CopyRaw(const nlohmann::ordered_json& from, nlohmann::json& to) { CopyIterative(from, to); }
void CopyRaw(const nlohmann::ordered_json& from, nlohmann::ordered_json& to) {
  CopyIterative(from, to);
}

void DecodeState::TypeError(const Node& j, const std::string& type) {
  // The first error wins, and later ones are dropped.
  if (!first_error.empty()) return;
  std::string value;
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      value = "string";
      break;
    case nlohmann::json::value_t::boolean:
      value = "bool";
      break;
    case nlohmann::json::value_t::array:
      value = "array";
      break;
    case nlohmann::json::value_t::object:
      value = "object";
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      value = "number";
      // The number itself is named when it does not fit an integer or float32 field.
      if (type.starts_with("int") || type.starts_with("uint") || type == "float32") {
        value += " " + JsonWrite(j);
      }
      break;
    default:
      value = "null";
      break;
  }
  // Inside a record the text names the field by its path; elsewhere there is only the type to
  // name.
  if (in_record) {
    first_error =
        "json: cannot unmarshal " + value + " into Go struct field " + path + " of type " + type;
  } else {
    first_error = "json: cannot unmarshal " + value + " into Go value of type " + type;
  }
}

// An exact match is looked for among all fields before case is ignored. With fields "id" and "ID",
// the key "ID" thus reaches its own field even when "id" comes first.
void RecordReader::Apply(const std::string& key, const Node& j, DecodeState& st) {
  const Field* match = nullptr;
  for (const auto& f : fields_) {
    if (f.key == key) {
      match = &f;
      break;
    }
  }
  if (!match) {
    for (const auto& f : fields_) {
      // The sizes must agree first, since std::equal takes only the start of key and would read
      // past its end if key were shorter.
      if (f.key.size() == key.size() &&
          std::equal(f.key.begin(), f.key.end(), key.begin(), [](char a, char b) {
            // The cast matters for bytes above 0x7f: tolower is undefined for negative values
            // other than EOF.
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        match = &f;
        break;
      }
    }
  }
  // A key that matches no field is skipped without an error.
  if (match) match->read(j, st);
}

}  // namespace json_detail
}  // namespace platform
