#pragma once

// Type-safe formatting with the verbs of the service's log and error formats ("%v", "%+v", "%s",
// "%d", "%q", ...) and the output that log readers and callers compare. User text is only ever an
// argument; a format never reaches printf, so a stray "%" yields a "%!" marker, not a crash.

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared/platform/text/error.h"

namespace platform {

class FmtArg;
class FmtRecord;

// A struct opts into record printing ("{a b}", "%+v" -> "{Name:a Other:b}") with
//   void FmtFields(platform::FmtRecord& r) const { r("Name", name); r("Other", other); }
template <class T>
concept FmtRecordType = requires(const T& t, FmtRecord& r) {
  t.FmtFields(r);
};

// A type with `std::string String() const` prints as that text.
template <class T>
concept FmtStringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

namespace fmt_detail {
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsSpan : std::false_type {};
template <class T, std::size_t N>
struct IsSpan<std::span<T, N>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsErrorPtr : std::false_type {};
template <class T>
struct IsErrorPtr<std::shared_ptr<T>> : std::is_base_of<ErrorValue, std::remove_cv_t<T>> {};

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

// The type name that markers like "%!d(string=x)" show for a C++ type.
template <class T>
std::string GoTypeName();
// The same, made once: the text an argument of the type refers to.
template <class T>
const std::string& GoTypeNameText() {
  static const std::string name = GoTypeName<T>();
  return name;
}
}  // namespace fmt_detail

// One formatting argument: a tagged form of the value plus the type name its markers show.
class FmtArg {
 public:
  enum class Kind {
    kString,
    kInt,
    kUint,
    kBool,
    kFloat,
    kError,
    kNil,
    kPointer,
    kList,
    kMap,
    kRecord
  };

  // Texts given by reference are only looked at, not copied: an argument lives as long as the
  // call it is passed to. A temporary string is kept, and so is a record's field (see Own).
  FmtArg(const std::string& v) : kind_(Kind::kString), view_(v), type_("string") {}
  FmtArg(std::string&& v) : kind_(Kind::kString), type_("string") { Keep(std::move(v)); }
  FmtArg(std::string_view v) : kind_(Kind::kString), view_(v), type_("string") {}
  FmtArg(const char* v)
      : kind_(v ? Kind::kString : Kind::kNil), view_(v ? v : ""), type_("string") {}
  FmtArg(char v) : kind_(Kind::kString), type_("string") { Keep(std::string(1, v)); }
  FmtArg(bool v) : kind_(Kind::kBool), u_(v), type_("bool") {}
  FmtArg(double v) : kind_(Kind::kFloat), f_(v), type_("float64") {}
  FmtArg(float v) : kind_(Kind::kFloat), f_(v), is32_(true), type_("float32") {}
  FmtArg(std::nullptr_t) : kind_(Kind::kNil) {}
  FmtArg(const void* v)
      : kind_(Kind::kPointer), u_(reinterpret_cast<std::uintptr_t>(v)), type_("unsafe.Pointer") {}
  FmtArg(const Err& e) : kind_(e ? Kind::kError : Kind::kNil), type_("error") {
    if (e) Keep(e->Error());
  }

  // A JSON value as "%v" prints a decoded value: objects as "map[k:v]" with sorted keys.
  FmtArg(const nlohmann::json& v);
  FmtArg(const nlohmann::ordered_json& v);

  template <fmt_detail::Integer T>
  FmtArg(T v) : type_(fmt_detail::GoTypeNameText<T>()) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      i_ = v;
    } else {
      kind_ = Kind::kUint;
      u_ = v;
    }
  }

  template <class T>
  requires fmt_detail::IsErrorPtr<T>::value FmtArg(const T& e) : FmtArg(Err(e)) {}

  template <class T>
  requires(fmt_detail::IsVector<T>::value || fmt_detail::IsSpan<T>::value) FmtArg(const T& list)
      : kind_(Kind::kList), type_(fmt_detail::GoTypeNameText<T>()) {
    using E = std::remove_cv_t<typename T::value_type>;
    items_.reserve(list.size());
    for (const E& e : list) items_.emplace_back(e);
  }

  template <class T>
  requires fmt_detail::IsStringMap<T>::value FmtArg(const T& map)
      : kind_(Kind::kMap), type_(fmt_detail::GoTypeNameText<T>()) {
    names_.reserve(map.size());
    items_.reserve(map.size());
    for (const auto& [k, v] : map) {  // std::map iterates in sorted key order
      names_.push_back(k);
      items_.emplace_back(v);
    }
  }

  template <class T>
  requires(FmtRecordType<T> && !std::is_convertible_v<const T&, std::string_view>)
      FmtArg(const T& record);

  template <class T>
  requires(FmtStringer<T> && !FmtRecordType<T> && !fmt_detail::IsErrorPtr<T>::value)
      FmtArg(const T& v)
      : kind_(Kind::kString), type_("string") {
    Keep(v.String());
  }

  // Makes the argument keep its own copy of every text it refers to, so that it may outlive
  // the values it was made from.
  void Own();

  Kind kind() const { return kind_; }
  std::string_view text() const { return owned_ ? std::string_view(own_) : view_; }
  std::string_view type_name() const { return type_; }
  std::int64_t int_value() const { return i_; }
  std::uint64_t uint_value() const { return u_; }
  double float_value() const { return f_; }
  bool is_float32() const { return is32_; }
  const std::vector<FmtArg>& items() const { return items_; }
  const std::vector<std::string>& names() const { return names_; }

 private:
  friend class FmtRecord;
  FmtArg() = default;
  template <class J>
  void FromJson(const J& v);
  void Keep(std::string text) {
    own_ = std::move(text);
    owned_ = true;
  }

  Kind kind_ = Kind::kNil;
  // The text of a string or an error: own_ when owned_, else the text view_ refers to.
  bool owned_ = false;
  std::string own_;
  std::string_view view_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
  bool is32_ = false;
  std::string_view type_;           // a literal or a GoTypeNameText
  std::vector<FmtArg> items_;       // list elements, map values, record fields
  std::vector<std::string> names_;  // map keys, record field names
};

// Collects a record's named fields in declared order.
class FmtRecord {
 public:
  template <class T>
  void operator()(std::string_view name, const T& value) {
    out_->names_.emplace_back(name);
    out_->items_.emplace_back(value);
    out_->items_.back().Own();  // a field may be a temporary made for the call
  }

 private:
  friend class FmtArg;
  explicit FmtRecord(FmtArg* out) : out_(out) {}
  FmtArg* out_;
};

template <class T>
requires(FmtRecordType<T> &&
         !std::is_convertible_v<const T&, std::string_view>) FmtArg::FmtArg(const T& record)
    : kind_(Kind::kRecord), type_("struct") {
  FmtRecord r(this);
  record.FmtFields(r);
}

namespace fmt_detail {
template <class T>
std::string GoTypeName() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, char> || std::is_convertible_v<U, std::string_view>) {
    return "string";
  } else if constexpr (std::is_integral_v<U>) {
    std::string name = std::is_signed_v<U> ? "int" : "uint";
    if constexpr (sizeof(U) == 4) return name;  // a C++ int shows as "int"
    return name + std::to_string(sizeof(U) * 8);
  } else if constexpr (std::is_same_v<U, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<U>) {
    return "float64";
  } else if constexpr (IsVector<U>::value || IsSpan<U>::value) {
    return "[]" + GoTypeName<typename U::value_type>();
  } else if constexpr (IsStringMap<U>::value) {
    return "map[string]" + GoTypeName<typename U::mapped_type>();
  } else if constexpr (std::is_same_v<U, Err> || IsErrorPtr<U>::value) {
    return "error";
  } else if constexpr (FmtRecordType<U>) {
    return "struct";
  } else {
    return "interface {}";
  }
}
}  // namespace fmt_detail

// Sprintf over already-wrapped arguments.
std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args);

// Verbs %v %+v %s %d %t %p %q %x %X %g %e %f %c %b %o %U %%, flags, width and precision; a
// missing, extra or mistyped argument gives a "%!" marker ("%!d(string=x)", "%!s(MISSING)").
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const std::array<FmtArg, sizeof...(A)> wrapped{FmtArg(args)...};
  return SprintfArgs(format, wrapped);
}

// A plain error with the formatted text.
template <class... A>
Err Errorf(std::string_view format, const A&... args) {
  return NewError(Sprintf(format, args...));
}

// The same, appended to out.
void AppendSprintfArgs(std::string& out, std::string_view format, std::span<const FmtArg> args);
template <class... A>
void AppendSprintf(std::string& out, std::string_view format, const A&... args) {
  const std::array<FmtArg, sizeof...(A)> wrapped{FmtArg(args)...};
  AppendSprintfArgs(out, format, wrapped);
}

// A single value as "%v" prints it.
std::string FormatValue(const FmtArg& arg);
// The same, appended to out.
void AppendFormatValue(std::string& out, const FmtArg& arg);

// A list of values as "%v" prints it: "[a b c]", "[]" for none.
std::string SprintListArgs(std::span<const FmtArg> args);
template <class... A>
std::string SprintList(const A&... args) {
  const std::array<FmtArg, sizeof...(A)> wrapped{FmtArg(args)...};
  return SprintListArgs(wrapped);
}

}  // namespace platform
