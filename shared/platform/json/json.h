#pragma once

// JSON records and values: written byte for byte as the service's peers and stored documents
// expect them, read leniently.
//
// A struct becomes a JSON record by naming its fields with their keys, in order:
//   struct ZkConfig {
//     std::string zk_uri;
//     int port = 0;
//     template <class V> void Fields(V& v) { v("zk_uri", zk_uri); v("Port", port); }
//   };
// Pass platform::kJsonOmitEmpty as a third argument to leave a field out of the output when it
// holds its empty value (false, 0, "", an empty list or map, an absent optional, null), and
// platform::kJsonSecret to mark a value that no log may show (options combine with "|"). Fields
// must only hand its members to v (encoding calls it on a const object).
//
// Field types: std::string, bool, integers, float/double, std::vector<T>, std::optional<T>,
// std::map<std::string, T>, nested records, nlohmann::json / ordered_json (any value, kept raw).
// An empty std::vector or std::map is written as null; use std::optional<...> holding an empty
// container where [] or {} must be written, and to tell an absent or null list apart from an
// empty one when reading.
//
// This header only declares the parsed-value types (nlohmann/json_fwd.hpp), so that the many
// files that encode and decode records do not compile the JSON library: a file that builds,
// inspects or parses values itself (JsonParse, raw fields) includes <nlohmann/json.hpp>.

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "shared/platform/text/error.h"
#include "shared/platform/text/format.h"

namespace platform {

inline constexpr int kJsonOmitEmpty = 1;
// A password, a key or a token, or another value that the service keeps out of its log all the
// same (a record's own comment says why). Reading and writing ignore it; HoldsSecret finds it.
inline constexpr int kJsonSecret = 2;

// Appends s as a JSON string literal: <, >, & as \u003c \u003e \u0026, U+2028 and U+2029 as
// \u2028 \u2029, control characters escaped, each invalid UTF-8 byte as \ufffd.
void AppendJsonString(std::string& out, std::string_view s);

// A number in its shortest form that reads back to the same value: plain for
// 1e-6 <= |x| < 1e21, else exponent form ("1e-7", "1e+21"). NaN and infinities, which JSON
// cannot hold, are written as null.
std::string JsonFloat(double v, bool is32 = false);

// Writes a parsed or built JSON value compactly with the escaping and numbers above (json
// objects come out with sorted keys, ordered_json objects in insertion order).
std::string JsonWrite(const nlohmann::json& v);
std::string JsonWrite(const nlohmann::ordered_json& v);
void AppendJson(std::string& out, const nlohmann::json& v);
void AppendJson(std::string& out, const nlohmann::ordered_json& v);

// Reads the first JSON value of text (anything after it is ignored); invalid UTF-8 in strings
// reads as U+FFFD. Errors: "EOF" for no value, "unexpected EOF" for a cut-off one,
// "invalid character ..." else; nesting deeper than 10,000 levels is "exceeded max depth".
Result<nlohmann::ordered_json> JsonParse(std::string_view text);

// Reads a whole text as exactly one JSON value, with white space around it. Errors:
// "unexpected end of JSON input" for no value or a cut-off one, "invalid character 'x' after
// top-level value" for anything behind the value, JsonParse's syntax texts otherwise.
Result<nlohmann::ordered_json> JsonParseWhole(std::string_view text);

namespace json_detail {
struct FieldProbe {
  template <class F>
  void operator()(std::string_view, F&, int = 0) {}
};
}  // namespace json_detail

// A struct with a Fields(V&) member naming its JSON fields.
template <class T>
concept JsonRecord = requires(T& t, json_detail::FieldProbe& p) {
  t.Fields(p);
};

namespace json_detail {

// A parsed value, seen by the decoding templates below only through these functions (json.cc).
using Node = nlohmann::ordered_json;
enum class NodeKind { kNull, kBool, kInteger, kUnsigned, kFloat, kString, kArray, kObject, kOther };
NodeKind KindOf(const Node& j);
bool BoolOf(const Node& j);                  // kBool
std::int64_t IntegerOf(const Node& j);       // kInteger
std::uint64_t UnsignedOf(const Node& j);     // kUnsigned
double FloatOf(const Node& j);               // kFloat
const std::string& StringOf(const Node& j);  // kString
// Calls f on each element of an array, or on each member of an object, in order.
void ForEachElement(const Node& j, const std::function<void(const Node&)>& f);
void ForEachMember(const Node& j, const std::function<void(const std::string&, const Node&)>& f);

// A number as the arithmetic type F, converted from the kind it was read as.
template <class F>
F NumberAs(const Node& j) {
  switch (KindOf(j)) {
    case NodeKind::kInteger:
      return static_cast<F>(IntegerOf(j));
    case NodeKind::kUnsigned:
      return static_cast<F>(UnsignedOf(j));
    default:
      return static_cast<F>(FloatOf(j));
  }
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsRaw : std::bool_constant<std::is_same_v<T, nlohmann::json> ||
                                  std::is_same_v<T, nlohmann::ordered_json>> {};

template <class T>
std::string TypeName() {
  if constexpr (IsOptional<T>::value) {
    return "*" + TypeName<typename T::value_type>();
  } else if constexpr (fmt_detail::IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (fmt_detail::IsStringMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return fmt_detail::GoTypeName<T>();
  } else if constexpr (IsRaw<T>::value) {
    return "json.RawMessage";
  } else {
    return "struct";
  }
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (IsRaw<T>::value) {
    return v.is_null();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;  // a record is never left out
  }
}

template <class T>
void Write(std::string& out, const T& v);

class RecordWriter {
 public:
  explicit RecordWriter(std::string& out) : out_(out) {}
  template <class F>
  void operator()(std::string_view key, const F& field, int opts = 0) {
    if ((opts & kJsonOmitEmpty) && IsEmpty(field)) return;
    if (!first_) out_.push_back(',');
    first_ = false;
    AppendJsonString(out_, key);
    out_.push_back(':');
    Write(out_, field);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

template <class T>
void Write(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    out.append(std::to_string(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    out.append(JsonFloat(static_cast<double>(v), std::is_same_v<T, float>));
  } else if constexpr (IsRaw<T>::value) {
    AppendJson(out, v);
  } else if constexpr (requires { v.JsonWriteTo(out); }) {
    v.JsonWriteTo(out);  // a type with a JSON form of its own (platform::Time)
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    AppendJsonString(out, std::string_view(v));
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out.append("null");
      return;
    }
    const auto& inner = *v;
    if constexpr (fmt_detail::IsVector<typename T::value_type>::value) {
      out.push_back('[');
      for (std::size_t i = 0; i < inner.size(); ++i) {
        if (i > 0) out.push_back(',');
        Write(out, static_cast<const typename T::value_type::value_type&>(inner[i]));
      }
      out.push_back(']');
    } else if constexpr (fmt_detail::IsStringMap<typename T::value_type>::value) {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : inner) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, k);
        out.push_back(':');
        Write(out, e);
      }
      out.push_back('}');
    } else {
      Write(out, inner);
    }
  } else if constexpr (fmt_detail::IsVector<T>::value || fmt_detail::IsStringMap<T>::value) {
    if (v.empty()) {
      out.append("null");
      return;
    }
    // A non-empty container is written like the optional holding it.
    const std::optional<T> wrapped(v);
    Write(out, wrapped);
  } else {
    static_assert(JsonRecord<T>, "type has no JSON form: give it a Fields(V&) member");
    out.push_back('{');
    RecordWriter w(out);
    const_cast<T&>(v).Fields(w);
    out.push_back('}');
  }
}

// Decoding state: the field path for messages and the first type error (decoding goes on past a
// type error, so that every other field is still filled).
struct DecodeState {
  std::string path;
  bool in_record = false;
  std::string first_error;
  void TypeError(const Node& j, const std::string& type);
};

// Deep copies without recursion (nlohmann's own copy recurses once per nesting level).
void CopyRaw(const Node& from, nlohmann::json& to);
void CopyRaw(const Node& from, nlohmann::ordered_json& to);

template <class T>
void Read(const Node& j, T& out, DecodeState& st);
template <class T>
void ReadValue(const Node& j, T& out, DecodeState& st);

// Collects a record's fields so JSON keys can be matched against them.
class RecordReader {
 public:
  template <class F>
  void operator()(std::string_view key, F& field, int = 0) {
    F* ptr = &field;
    fields_.push_back(
        {std::string(key), [ptr](const Node& j, DecodeState& st) { Read(j, *ptr, st); }});
  }
  // Applies one JSON member to the field it names (exact key first, then ignoring case).
  void Apply(const std::string& key, const Node& j, DecodeState& st);

 private:
  struct Field {
    std::string key;
    std::function<void(const Node&, DecodeState&)> read;
  };
  std::vector<Field> fields_;
};

template <class I>
void ReadInteger(const Node& j, I& out, DecodeState& st) {
  const NodeKind kind = KindOf(j);
  if (kind == NodeKind::kUnsigned) {
    auto u = UnsignedOf(j);
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      out = static_cast<I>(u);
      return;
    }
  } else if (kind == NodeKind::kInteger) {
    auto s = IntegerOf(j);
    if constexpr (std::is_signed_v<I>) {
      if (s >= std::numeric_limits<I>::min() && s <= std::numeric_limits<I>::max()) {
        out = static_cast<I>(s);
        return;
      }
    } else if (s >= 0 && static_cast<std::uint64_t>(s) <= std::numeric_limits<I>::max()) {
      out = static_cast<I>(s);
      return;
    }
  }
  st.TypeError(j, TypeName<I>());
}

template <class T>
void Read(const Node& j, T& out, DecodeState& st) {
  if constexpr (IsRaw<T>::value) {
    CopyRaw(j, out);
  } else if constexpr (requires { out.JsonReadFrom(j); }) {
    std::string err = out.JsonReadFrom(j);
    if (!err.empty() && st.first_error.empty()) st.first_error = err;
  } else if constexpr (IsOptional<T>::value) {
    if (KindOf(j) == NodeKind::kNull) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    Read(j, *out, st);
  } else {
    // null empties a list or map and leaves every other kind of field as it was.
    if (KindOf(j) == NodeKind::kNull) {
      if constexpr (fmt_detail::IsVector<T>::value || fmt_detail::IsStringMap<T>::value)
        out.clear();
      return;
    }
    ReadValue(j, out, st);
  }
}

template <class T>
void ReadValue(const Node& j, T& out, DecodeState& st) {
  const NodeKind kind = KindOf(j);
  if constexpr (std::is_same_v<T, bool>) {
    if (kind == NodeKind::kBool) {
      out = BoolOf(j);
    } else {
      st.TypeError(j, "bool");
    }
  } else if constexpr (std::is_integral_v<T>) {
    ReadInteger(j, out, st);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (kind == NodeKind::kInteger || kind == NodeKind::kUnsigned || kind == NodeKind::kFloat) {
      // A number beyond a float32 field's range is refused, not stored as an infinity (which
      // would then be written as null).
      if (std::is_same_v<T, float> &&
          std::fabs(NumberAs<double>(j)) > static_cast<double>(std::numeric_limits<float>::max())) {
        st.TypeError(j, TypeName<T>());
        return;
      }
      out = NumberAs<T>(j);
    } else {
      st.TypeError(j, TypeName<T>());
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (kind == NodeKind::kString) {
      out = StringOf(j);
    } else {
      st.TypeError(j, "string");
    }
  } else if constexpr (fmt_detail::IsVector<T>::value) {
    if (kind != NodeKind::kArray) {
      st.TypeError(j, TypeName<T>());
      return;
    }
    out.clear();
    ForEachElement(j, [&](const Node& e) {
      typename T::value_type item{};
      Read(e, item, st);
      out.push_back(std::move(item));
    });
  } else if constexpr (fmt_detail::IsStringMap<T>::value) {
    if (kind != NodeKind::kObject) {
      st.TypeError(j, TypeName<T>());
      return;
    }
    ForEachMember(j, [&](const std::string& k, const Node& e) {
      typename T::mapped_type item{};
      Read(e, item, st);
      out[k] = std::move(item);
    });
  } else {
    static_assert(JsonRecord<T>, "type has no JSON form: give it a Fields(V&) member");
    if (kind != NodeKind::kObject) {
      st.TypeError(j, TypeName<T>());
      return;
    }
    RecordReader reader;
    out.Fields(reader);
    std::string saved_path = st.path;
    bool saved_in_record = st.in_record;
    ForEachMember(j, [&](const std::string& k, const Node& e) {
      st.path = saved_path.empty() ? "." + k : saved_path + "." + k;
      st.in_record = true;
      reader.Apply(k, e, st);
    });
    st.path = saved_path;
    st.in_record = saved_in_record;
  }
}

// Parses text (whole: as JsonParseWhole, else as JsonParse) and hands the value to read; returns
// the parse error, else the first type error read recorded.
Err Decode(std::string_view text, bool whole,
           const std::function<void(const Node&, DecodeState&)>& read);

}  // namespace json_detail

// The JSON text of a record, list, map, string, number or raw value.
template <class T>
std::string JsonEncode(const T& value) {
  std::string out;
  json_detail::Write(out, value);
  return out;
}

// Reads the first JSON value of text (JsonParse) into out: keys match fields exactly or else
// ignoring case, unknown keys are ignored, absent keys and nulls leave fields as they were (null
// empties a list or map). A value of the wrong type is an error after the rest has been decoded,
// in the text callers see ("json: cannot unmarshal number into Go struct field .zk_uri of type
// string"). Malformed text is an error, never an exception.
template <class T>
Err JsonDecode(std::string_view text, T& out) {
  return json_detail::Decode(text, false,
                             [&out](const json_detail::Node& j, json_detail::DecodeState& st) {
                               json_detail::Read(j, out, st);
                             });
}

// As JsonDecode, but the whole text must be one JSON value (JsonParseWhole).
template <class T>
Err JsonUnmarshal(std::string_view text, T& out) {
  return json_detail::Decode(text, true,
                             [&out](const json_detail::Node& j, json_detail::DecodeState& st) {
                               json_detail::Read(j, out, st);
                             });
}

namespace json_detail {
template <class T>
bool HoldsSecret();

struct SecretProbe {
  bool found = false;
  template <class F>
  void operator()(std::string_view, F&, int opts = 0) {
    found = found || (opts & kJsonSecret) != 0 || HoldsSecret<F>();
  }
};

template <class T>
bool HoldsSecret() {
  if constexpr (IsOptional<T>::value || fmt_detail::IsVector<T>::value) {
    return HoldsSecret<typename T::value_type>();
  } else if constexpr (fmt_detail::IsStringMap<T>::value) {
    return HoldsSecret<typename T::mapped_type>();
  } else if constexpr (JsonRecord<T>) {
    T record{};
    SecretProbe probe;
    record.Fields(probe);
    return probe.found;
  } else {
    return false;
  }
}
}  // namespace json_detail

// Whether a record has a field marked kJsonSecret, in itself or in a record among its fields (or
// among their lists, maps and optionals); for a list, map or optional, whether its values do.
template <class T>
bool HoldsSecret() {
  return json_detail::HoldsSecret<T>();
}

}  // namespace platform
