/*
 * Renders tagged arguments as text under printf-like formats. AppendSprintfArgs walks the format,
 * gathers flags, width and precision into a Flags, and hands the next argument to Printer::Print,
 * which picks a routine by the argument's kind and calls itself for the elements of lists, maps
 * and records. Misuse of a format never fails the call; it leaves a "%!" marker in the output. The
 * other entry points run the same Printer with default flags and the verb 'v'. The FmtArg members
 * here turn JSON values into argument trees and detach arguments from the texts they view.
 */
#include "shared/platform/text/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "shared/platform/text/quote.h"
#include "shared/platform/text/utf8.h"

namespace platform {
namespace {

// The modifiers of one verb. A width or precision of -1 means none was given, which differs from
// 0: "%.0d" prints nothing for the value 0, "%d" prints "0". plus_v stands for the '+' of "%+v",
// kept apart from plus so that it adds field names to records without putting signs on the numbers
// inside them.
struct Flags {
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plus_v = false;
  bool sharp_v = false;
  int width = -1;
  int prec = -1;
};

// Appends to a text it does not own, so that a caller can format straight into its own buffer.
class Printer {
 public:
  explicit Printer(std::string& to) : out(to) {}
  std::string& out;

  // Fills with spaces up to the width, on the right with '-' and otherwise on the left. The width
  // counts code points, not bytes, so a two-byte "é" at width 4 gets three spaces. Text that is
  // already wide enough is never cut.
  void Pad(std::string_view s, const Flags& f) {
    if (f.width < 0) {  // no width: nothing to count
      out.append(s);
      return;
    }
    std::size_t n = Utf8RuneCount(s);
    if (n >= static_cast<std::size_t>(f.width)) {
      out.append(s);
      return;
    }
    std::string fill(static_cast<std::size_t>(f.width) - n, ' ');
    if (f.minus) {
      out.append(s);
      out.append(fill);
    } else {
      out.append(fill);
      out.append(s);
    }
  }

  // Pads a number: zero padding goes between the sign/prefix and the digits.
  void PadNumber(std::string_view sign, std::string_view digits, const Flags& f, bool zero_ok) {
    if (f.width < 0) {  // no width: nothing to pad
      out.append(sign);
      out.append(digits);
      return;
    }
    std::size_t len = sign.size() + digits.size();
    // "%05d" of -42 has a sign and two digits, so two zeros go between them: "-0042". Callers pass
    // zero_ok as false where zeros would be wrong, and the padding then falls back to spaces.
    if (f.zero && zero_ok && !f.minus && f.width > 0 && len < static_cast<std::size_t>(f.width)) {
      out.append(sign);
      out.append(static_cast<std::size_t>(f.width) - len, '0');
      out.append(digits);
      return;
    }
    std::string s(sign);
    s.append(digits);
    Pad(s, f);
  }

  // Writes the marker for a verb that does not fit the argument, such as "%!d(string=x)". The
  // value is printed through Print with 'v', which is accepted for every kind, so the two cannot
  // call each other without end.
  void BadVerb(const FmtArg& a, char32_t verb, const Flags& f) {
    out.append("%!");
    AppendRune(verb);
    out.push_back('(');
    if (a.kind() == FmtArg::Kind::kNil) {
      out.append("<nil>");
    } else {
      out.append(a.type_name());
      out.push_back('=');
      // Width and precision still apply inside the marker: "%5d" of "x" gives "%!d(string=    x)".
      Flags plain = f;
      plain.plus_v = plain.sharp_v = false;
      Print(a, 'v', plain);
    }
    out.push_back(')');
  }

  void AppendRune(char32_t r) { Utf8Append(out, r); }

  // Takes the sign apart from the magnitude, so the lowest int64 needs no special case and zero
  // padding can go between the two. The argument itself is passed only for BadVerb to describe.
  void Integer(bool negative, std::uint64_t mag, char32_t verb, const Flags& f, const FmtArg& a) {
    if ((verb == 'v' || verb == 'd') && f.width < 0 && f.prec < 0 && !f.plus && !f.space) {
      // Plain decimal, the common case: no sign rule, prefix or padding to work out.
      if (negative) out.push_back('-');
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, mag);
      out.append(buf, res.ptr);
      return;
    }
    int base = 10;
    bool upper = false;
    std::string prefix;
    switch (verb) {
      case 'v':
      case 'd':
        break;
      case 'b':
        base = 2;
        if (f.sharp) prefix = "0b";
        break;
      case 'o':
        base = 8;
        if (f.sharp) prefix = "0";
        break;
      case 'O':
        base = 8;
        prefix = "0o";
        break;
      case 'x':
        base = 16;
        if (f.sharp) prefix = "0x";
        break;
      case 'X':
        base = 16;
        upper = true;
        if (f.sharp) prefix = "0X";
        break;
      case 'c': {
        std::string s;
        // A negative number or one above the last code point prints as the replacement character
        // U+FFFD.
        Utf8Append(s, negative || mag > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(mag));
        Pad(s, f);
        return;
      }
      case 'q':
        Pad(QuoteRune(negative || mag > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(mag)), f);
        return;
      case 'U': {
        char buf[32];
        std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(mag));
        Pad(buf, f);
        return;
      }
      default:
        BadVerb(a, verb, f);
        return;
    }
    // Base 2 is the longest case, with up to 64 digits, so the conversion always fits.
    char buf[80];
    auto res = std::to_chars(buf, buf + sizeof buf, mag, base);
    std::string digits(buf, res.ptr);
    if (upper)
      for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Precision is the least number of digits: "%.3d" of 7 gives "007". Precision 0 with the value
    // 0 leaves no digits at all.
    if (f.prec >= 0) {
      if (f.prec == 0 && mag == 0) digits.clear();
      if (digits.size() < static_cast<std::size_t>(f.prec))
        digits.insert(0, static_cast<std::size_t>(f.prec) - digits.size(), '0');
    }
    // The octal prefix is itself a zero, so it is dropped when the digits already start with one:
    // "%#o" of 0 gives "0", not "00".
    if (verb == 'o' && f.sharp && !digits.empty() && digits[0] == '0') prefix.clear();
    std::string sign = negative ? "-" : f.plus ? "+" : f.space ? " " : "";
    // Sign and prefix travel together, so "%#08x" of 255 gives "0x0000ff". A given precision turns
    // zero padding off: "%08.3d" of 7 is "007" after five spaces.
    PadNumber(sign + prefix, digits, f, f.prec < 0);
  }

  // Formats the absolute value and adds the sign separately, so that PadNumber can place zeros
  // after the sign. Without a precision, 'v', 'g' and 'G' print the shortest digits that read back
  // as the same number; the remaining cases go through snprintf.
  void Float(const FmtArg& a, char32_t verb, const Flags& f) {
    double v = a.float_value();
    switch (verb) {
      case 'v':
      case 'g':
      case 'G':
      case 'e':
      case 'E':
      case 'f':
      case 'F':
        break;
      default:
        BadVerb(a, verb, f);
        return;
    }
    std::string sign;
    // signbit also catches negative zero, which prints as "-0" and which a comparison with 0 would
    // miss. The sign bit of a NaN is ignored.
    if (std::signbit(v) && !std::isnan(v)) {
      sign = "-";
    } else if (f.plus) {
      sign = "+";
    } else if (f.space) {
      sign = " ";
    }
    if (std::isnan(v) || std::isinf(v)) {
      // Infinities always show their sign; neither is padded with zeros.
      if (std::isinf(v) && sign.empty()) sign = "+";
      PadNumber(sign, std::isnan(v) ? "NaN" : "Inf", f, false);
      return;
    }
    double mag = std::fabs(v);
    std::string body;
    if ((verb == 'v' || verb == 'g' || verb == 'G') && f.prec < 0) {
      char buf[64];
      // A float must be shortened as a float: 0.1f gives "0.1", while its value as a double would
      // need many more digits.
      const std::size_t n =
          a.is_float32() ? ShortestG(static_cast<float>(mag), buf) : ShortestG(mag, buf);
      if (verb == 'G')
        for (std::size_t i = 0; i < n; ++i)
          if (buf[i] == 'e') buf[i] = 'E';
      PadNumber(sign, std::string_view(buf, n), f, true);
      return;
    } else {
      // Only the checked verb letter enters this printf format, never text from the caller. 'v'
      // gets here only with a precision and then acts as 'g'.
      char spec[8] = {'%', '.', '*', static_cast<char>(verb == 'v' ? 'g' : verb), 0};
      int prec = f.prec < 0 ? 6 : f.prec;
      char buf[512];
      int n = std::snprintf(buf, sizeof buf, spec, prec, mag);
      if (n < 0) n = 0;
      // snprintf returns the length it needed, so a result that did not fit, as with "%.600f", is
      // made again in a buffer of that size. The extra byte holds the terminating NUL and is cut
      // off afterwards.
      if (n >= static_cast<int>(sizeof buf)) {
        std::string big(static_cast<std::size_t>(n) + 1, '\0');
        std::snprintf(big.data(), big.size(), spec, prec, mag);
        big.resize(static_cast<std::size_t>(n));
        body = big;
      } else {
        body.assign(buf, static_cast<std::size_t>(n));
      }
    }
    PadNumber(sign, body, f, true);
  }

  // Writes the shortest %g text of mag into buf (64 bytes) and returns its length.
  template <class F>
  static std::size_t ShortestG(F mag, char* buf) {
    // The scientific form comes first because its exponent, taken after the digits are settled,
    // decides which form is used. 1234567 gives "1.234567e+06" and stays so; 0.0001 has exponent
    // -4 and is written again as "0.0001".
    auto r = std::to_chars(buf, buf + 64, mag, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t epos = sci.find('e');
    int exp = 0;
    std::string_view e = sci.substr(epos + 1);
    // from_chars does not accept a leading '+', so exp would stay 0 for large numbers.
    if (!e.empty() && e.front() == '+') e.remove_prefix(1);
    std::from_chars(e.data(), e.data() + e.size(), exp);
    // The shortest %g switches to the exponent form outside 1e-4 <= x < 1e6.
    if (exp < -4 || exp >= 6) return sci.size();
    r = std::to_chars(buf, buf + 64, mag, std::chars_format::fixed);
    return static_cast<std::size_t>(r.ptr - buf);
  }

  void String(const FmtArg& a, std::string_view s, char32_t verb, const Flags& f) {
    switch (verb) {
      case 'v':
      case 's':
      case 'w': {
        if (f.prec >= 0) s = Utf8Prefix(s, static_cast<std::size_t>(f.prec));
        Pad(s, f);
        return;
      }
      case 'q':
        if (f.prec >= 0) s = Utf8Prefix(s, static_cast<std::size_t>(f.prec));
        // The precision cuts the text before it is quoted, so quotes and escapes do not count
        // towards it.
        Pad(Quote(s), f);
        return;
      case 'x':
      case 'X': {
        static const char kLower[] = "0123456789abcdef";
        static const char kUpper[] = "0123456789ABCDEF";
        const char* digits = verb == 'x' ? kLower : kUpper;
        // For hexadecimal the precision counts bytes of the source, not digits: "%.2x" of "abc"
        // gives "6162".
        std::size_t n = s.size();
        if (f.prec >= 0 && static_cast<std::size_t>(f.prec) < n)
          n = static_cast<std::size_t>(f.prec);
        std::string h;
        for (std::size_t i = 0; i < n; ++i) {
          if (i > 0 && f.space) h.push_back(' ');
          // The prefix appears once for an unbroken run and on each byte when spaces split them:
          // "%#x" of "hi" gives "0x6869", "%# x" gives "0x68 0x69".
          if (f.sharp && (i == 0 || f.space)) h.append(verb == 'x' ? "0x" : "0X");
          // As a plain char, a byte above 0x7F could be negative and index outside the digit
          // table.
          auto b = static_cast<unsigned char>(s[i]);
          h.push_back(digits[b >> 4]);
          h.push_back(digits[b & 15]);
        }
        Pad(h, f);
        return;
      }
      default:
        BadVerb(a, verb, f);
    }
  }

  // Picks the output by kind. Lists, maps and records pass verb and flags on to their elements, so
  // a width applies to each element and not to the whole: "%3d" of a list of 1 and 2 gives "[  1
  // 2]".
  void Print(const FmtArg& a, char32_t verb, const Flags& f) {
    using K = FmtArg::Kind;
    switch (a.kind()) {
      case K::kNil:
        if (verb == 'v') {
          Pad("<nil>", f);
        } else if (verb == 'p') {
          Pad("0x0", f);
        } else {
          BadVerb(a, verb, f);
        }
        return;
      case K::kBool:
        if (verb == 'v' || verb == 't') {
          Pad(a.uint_value() ? "true" : "false", f);
        } else {
          BadVerb(a, verb, f);
        }
        return;
      case K::kInt: {
        std::int64_t v = a.int_value();
        // Negating in unsigned arithmetic keeps the lowest int64 defined: it becomes 2^63, where
        // negating the signed value would overflow.
        std::uint64_t mag =
            v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        Integer(v < 0, mag, verb, f, a);
        return;
      }
      case K::kUint:
        Integer(false, a.uint_value(), verb, f, a);
        return;
      case K::kFloat:
        Float(a, verb, f);
        return;
      case K::kString:
        String(a, a.text(), verb, f);
        return;
      case K::kError:
        if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X' ||
            verb == 'w') {
          String(a, a.text(), verb, f);
        } else {
          BadVerb(a, verb, f);
        }
        return;
      case K::kPointer:
        if (verb == 'v' || verb == 'p') {
          char buf[32] = {'0', 'x'};
          auto res = std::to_chars(buf + 2, buf + sizeof buf, a.uint_value(), 16);
          Pad(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), f);
        } else if (verb == 'd' || verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b') {
          Integer(false, a.uint_value(), verb, f, a);
        } else {
          BadVerb(a, verb, f);
        }
        return;
      case K::kList:
        // Refused here for the list as a whole, which gives one marker instead of one for each
        // element.
        if (verb == 'p') {
          BadVerb(a, verb, f);
          return;
        }
        out.push_back('[');
        for (std::size_t i = 0; i < a.items().size(); ++i) {
          if (i > 0) out.push_back(' ');
          Print(a.items()[i], verb, f);
        }
        out.push_back(']');
        return;
      case K::kMap:
        if (verb == 'p') {
          BadVerb(a, verb, f);
          return;
        }
        out.append("map[");
        for (std::size_t i = 0; i < a.items().size(); ++i) {
          if (i > 0) out.push_back(' ');
          if (verb == 'v' || verb == 's') {
            String(a, a.names()[i], verb, f);  // the verbs that print a key as it is
          } else {
            // Wrapping the key lets the verb treat it like a string argument, so "%d" of a map
            // from "a" to 1 gives "map[%!d(string=a):1]".
            Print(FmtArg(a.names()[i]), verb, f);
          }
          out.push_back(':');
          Print(a.items()[i], verb, f);
        }
        out.push_back(']');
        return;
      case K::kRecord:
        if (verb == 'p') {
          BadVerb(a, verb, f);
          return;
        }
        out.push_back('{');
        for (std::size_t i = 0; i < a.items().size(); ++i) {
          if (i > 0) out.push_back(' ');
          if (f.plus_v) {
            out.append(a.names()[i]);
            out.push_back(':');
          }
          Print(a.items()[i], verb, f);
        }
        out.push_back('}');
        return;
    }
  }
};

// Reads a '*' width or precision from an integer argument. Values beyond a million either way are
// refused, which bounds the padding and makes it harmless to negate a width. On failure out is
// left as it was.
bool IntArg(const FmtArg& a, int* out) {
  if (a.kind() == FmtArg::Kind::kInt) {
    if (a.int_value() < -1000000 || a.int_value() > 1000000) return false;
    *out = static_cast<int>(a.int_value());
    return true;
  }
  if (a.kind() == FmtArg::Kind::kUint) {
    if (a.uint_value() > 1000000) return false;
    *out = static_cast<int>(a.uint_value());
    return true;
  }
  return false;
}

// Parses a decimal number of at most a million at s[*i]; a larger one fails, so that no format
// can ask for a padding of any size.
bool ParseNum(std::string_view s, std::size_t* i, int* out) {
  std::size_t start = *i;
  long n = 0;
  while (*i < s.size() && s[*i] >= '0' && s[*i] <= '9') {
    n = n * 10 + (s[*i] - '0');
    // Testing after each digit keeps n far from overflow. On this exit *i stands on the digit that
    // went too far and out is not written, whereas a text without digits also returns false but
    // sets out to 0.
    if (n > 1000000) return false;
    ++*i;
  }
  *out = static_cast<int>(n);
  return *i > start;
}

}  // namespace

// Serves both the sorted and the insertion-ordered JSON type. Elements are built through the
// public constructors, which call back into this function, so nested values become nested
// arguments.
template <class J>
void FmtArg::FromJson(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      kind_ = Kind::kBool;
      u_ = v.template get<bool>();
      type_ = "bool";
      break;
    case nlohmann::json::value_t::number_integer:
      kind_ = Kind::kInt;
      i_ = v.template get<std::int64_t>();
      type_ = "int64";
      break;
    case nlohmann::json::value_t::number_unsigned:
      kind_ = Kind::kUint;
      u_ = v.template get<std::uint64_t>();
      type_ = "uint64";
      break;
    case nlohmann::json::value_t::number_float:
      kind_ = Kind::kFloat;
      f_ = v.template get<double>();
      type_ = "float64";
      break;
    case nlohmann::json::value_t::string:
      kind_ = Kind::kString;
      Keep(v.template get_ref<const std::string&>());
      type_ = "string";
      break;
    case nlohmann::json::value_t::array:
      kind_ = Kind::kList;
      type_ = "[]interface {}";
      for (const auto& e : v) items_.emplace_back(e);
      break;
    case nlohmann::json::value_t::object: {
      kind_ = Kind::kMap;
      type_ = "map[string]interface {}";
      // Sorting pointers avoids copying the values, and gives insertion-ordered objects the same
      // output as sorted ones: {"b":1,"a":2} prints as "map[a:2 b:1]".
      std::vector<std::pair<std::string, const J*>> entries;
      for (auto it = v.cbegin(); it != v.cend(); ++it) entries.emplace_back(it.key(), &*it);
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [k, e] : entries) {
        names_.push_back(k);
        items_.emplace_back(*e);
      }
      break;
    }
    // Null and the remaining JSON types print as "<nil>". type_ stays empty, so code that prints a
    // type name has to test for kNil first.
    default:
      kind_ = Kind::kNil;
  }
}

// Only strings and errors can view outside text; type names refer to literals or statics, and
// names_ holds its own strings. Elements are visited too, since a list can hold views of its own.
void FmtArg::Own() {
  if (!owned_ && (kind_ == Kind::kString || kind_ == Kind::kError)) Keep(std::string(view_));
  for (FmtArg& item : items_) item.Own();
}

FmtArg::FmtArg(const nlohmann::json& v) { FromJson(v); }
FmtArg::FmtArg(const nlohmann::ordered_json& v) { FromJson(v); }

// Reads each directive in the fixed order flags, width, precision, verb, and takes arguments from
// left to right, with each '*' using one before the value. Neither the format nor an argument may
// view the text in out, because appending can move that buffer.
void AppendSprintfArgs(std::string& out, std::string_view format, std::span<const FmtArg> args) {
  Printer p(out);
  std::size_t arg = 0;
  std::size_t i = 0;
  const std::size_t end = format.size();
  while (i < end) {
    std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) pct = end;
    p.out.append(format.substr(i, pct - i));
    i = pct;
    if (i >= end) break;
    ++i;  // the '%'
    Flags f;
    // Zeros are flags only ahead of the width: in "%08d" the 0 sets zero padding and the 8 is left
    // for the width.
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        f.sharp = true;
      } else if (c == '0') {
        f.zero = true;
      } else if (c == '+') {
        f.plus = true;
      } else if (c == '-') {
        f.minus = true;
      } else if (c == ' ') {
        f.space = true;
      } else {
        break;
      }
    }
    bool bad_width = false;
    if (i < end && format[i] == '*') {
      ++i;
      if (arg < args.size() && IntArg(args[arg], &f.width)) {
        // A negative width argument means left alignment: "%*d" with -5 and 42 gives "42" and
        // three spaces.
        if (f.width < 0) {
          f.minus = true;
          f.width = -f.width;
        }
      } else {
        bad_width = true;
        f.width = -1;
      }
      // The argument counts as used even when it was unfit or absent, so arg can pass args.size();
      // later tests therefore compare with < or >=.
      ++arg;
    } else {
      int w;
      // A width above a million is ignored, and the rest of its digits are skipped so that none is
      // taken for the verb.
      if (ParseNum(format, &i, &w)) {
        f.width = w;
      } else {
        while (i < end && format[i] >= '0' && format[i] <= '9') ++i;
      }
    }
    if (bad_width) p.out.append("%!(BADWIDTH)");
    if (i < end && format[i] == '.') {
      ++i;
      if (i < end && format[i] == '*') {
        ++i;
        if (arg < args.size() && IntArg(args[arg], &f.prec) && f.prec >= 0) {
        } else {
          f.prec = -1;
          p.out.append("%!(BADPREC)");
        }
        ++arg;
      } else {
        // A dot without digits means precision 0, so "%.f" of 3.7 gives "4".
        int pr = 0;
        ParseNum(format, &i, &pr);
        f.prec = pr;
      }
    }
    if (f.minus) f.zero = false;
    if (i >= end) {
      p.out.append("%!(NOVERB)");
      break;
    }
    std::size_t size = 0;
    // The verb is read as a whole code point, so a marker can repeat a multi-byte one intact.
    char32_t verb = Utf8Decode(format.substr(i), &size);
    i += size;
    if (verb == '%') {
      p.out.push_back('%');
      continue;
    }
    // Needs only the type name, so it works for every kind. With no argument left it falls through
    // to the MISSING marker.
    if (verb == 'T' && arg < args.size()) {
      const FmtArg& a = args[arg++];
      p.Pad(a.kind() == FmtArg::Kind::kNil ? "<nil>" : a.type_name(), f);
      continue;
    }
    if (arg >= args.size()) {
      p.out.append("%!");
      p.AppendRune(verb);
      p.out.append("(MISSING)");
      continue;
    }
    // Moves the flag out of plus before printing; otherwise "%+v" of a record would also put '+'
    // on its numbers.
    if (verb == 'v') {
      if (f.sharp) {
        f.sharp = false;
        f.sharp_v = true;
      }
      if (f.plus) {
        f.plus = false;
        f.plus_v = true;
      }
    }
    const FmtArg& a = args[arg++];
    // Only an error may be wrapped. The test is needed here because String accepts 'w' for plain
    // strings as well.
    if (verb == 'w' && a.kind() != FmtArg::Kind::kError) {
      p.BadVerb(a, verb, f);
      continue;
    }
    p.Print(a, verb, f);
  }
  // Leftover arguments are listed with their types, so the format "a" with 1 and "b" gives
  // "a%!(EXTRA int=1, string=b)".
  if (arg < args.size()) {
    p.out.append("%!(EXTRA ");
    for (std::size_t k = arg; k < args.size(); ++k) {
      if (k > arg) p.out.append(", ");
      if (args[k].kind() == FmtArg::Kind::kNil) {
        p.out.append("<nil>");
      } else {
        p.out.append(args[k].type_name());
        p.out.push_back('=');
        p.Print(args[k], 'v', Flags{});
      }
    }
    p.out.push_back(')');
  }
}

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  AppendSprintfArgs(out, format, args);
  return out;
}

void AppendFormatValue(std::string& out, const FmtArg& arg) {
  Printer p(out);
  p.Print(arg, 'v', Flags{});
}

std::string FormatValue(const FmtArg& arg) {
  std::string out;
  AppendFormatValue(out, arg);
  return out;
}

// Gives the text of a list argument without building one, so the elements may be of different
// kinds.
std::string SprintListArgs(std::span<const FmtArg> args) {
  std::string out;
  Printer p(out);
  p.out.push_back('[');
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) p.out.push_back(' ');
    p.Print(args[i], 'v', Flags{});
  }
  p.out.push_back(']');
  return p.out;
}

}  // namespace platform
