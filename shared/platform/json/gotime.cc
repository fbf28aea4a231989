/*
 * Turns an instant, held as UTC seconds, nanoseconds and a zone offset, into text and back.
 * Writing adds the offset before splitting the sum into calendar fields, so the text shows local
 * time; parsing subtracts it again. The parser moves one index from left to right, and the first
 * part that does not fit decides the error. The JSON methods wrap these two directions.
 */
#include "shared/platform/json/gotime.h"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "shared/platform/json/json.h"
#include "shared/platform/text/format.h"

namespace platform {
namespace {

// Rounds down where plain division rounds towards zero. FloorDiv(-1, 86400) is -1, so the second
// before 1970 falls on the previous day with 86399 seconds left over, and the time of day stays
// non-negative.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil ToCivil(int64_t local_seconds) {
  const int64_t days = FloorDiv(local_seconds, 86400);
  const int64_t rem = local_seconds - days * 86400;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return {static_cast<int>(ymd.year()),         static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),     static_cast<unsigned>(rem / 3600),
          static_cast<unsigned>(rem / 60 % 60), static_cast<unsigned>(rem % 60)};
}

// 120000000 becomes ".120000000" and then ".12". Zero returns early, as it would otherwise leave a
// lone ".".
std::string Fraction(int32_t nanos) {
  if (nanos == 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09d", nanos);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  return s;
}

std::string DateTime(const Time& t, char sep) {
  const Civil c = ToCivil(t.unix_seconds + t.offset_seconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u%c%02u:%02u:%02u", static_cast<long long>(c.year),
                c.month, c.day, sep, c.hour, c.minute, c.second);
  return buf + Fraction(t.nanos);
}

// The sign is split off first, because -1800 / 3600 is 0 and would lose it; the result here is
// "-00:30". Seconds below a full minute are not shown.
std::string Offset(int32_t offset, bool colon) {
  const char sign = offset < 0 ? '-' : '+';
  const int32_t a = offset < 0 ? -offset : offset;
  char buf[16];
  std::snprintf(buf, sizeof buf, colon ? "%c%02d:%02d" : "%c%02d%02d", sign, a / 3600, a / 60 % 60);
  return buf;
}

}  // namespace

std::string Time::RFC3339Nano() const {
  return DateTime(*this, 'T') + (offset_seconds == 0 ? "Z" : Offset(offset_seconds, true));
}

std::string Time::String() const {
  return DateTime(*this, ' ') + " " + Offset(offset_seconds, false) + " " +
         (offset_seconds == 0 ? "UTC" : Offset(offset_seconds, false));
}

Result<Time> Time::ParseRFC3339(std::string_view text) {
  const std::string quoted = Sprintf("%q", text);
  auto fail = [&](std::string_view at, std::string_view elem) {
    return Fail(Errorf("parsing time %s as \"2006-01-02T15:04:05Z07:00\": cannot parse %q as %q",
                       quoted, at, elem));
  };
  std::size_t i = 0;
  // Reads exactly n digits and moves i only when all of them fit. On failure i stays put, though
  // out may be partly filled.
  auto digits = [&](std::size_t n, int& out) {
    if (i + n > text.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = text[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  auto lit = [&](char c) {
    if (i < text.size() && text[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year)) return fail(text.substr(i), "2006");
  if (!lit('-')) return fail(text.substr(i), "-");
  // The position is fixed at 5 because a month such as 13 has already moved i to 7. Five
  // characters were read by now, so substr stays in range. The later fields do the same.
  if (!digits(2, month) || month < 1 || month > 12) return fail(text.substr(5), "01");
  if (!lit('-')) return fail(text.substr(i), "-");
  if (!digits(2, day)) return fail(text.substr(8), "02");
  if (!lit('T')) return fail(text.substr(i), "T");
  if (!digits(2, hour) || hour > 23) return fail(text.substr(11), "15");
  if (!lit(':')) return fail(text.substr(i), ":");
  if (!digits(2, minute) || minute > 59) return fail(text.substr(14), "04");
  if (!lit(':')) return fail(text.substr(i), ":");
  if (!digits(2, second) || second > 59) return fail(text.substr(17), "05");
  int32_t nanos = 0;
  if (lit('.')) {
    const std::size_t start = i;
    // The first digit counts 100000000 ns, so ".5" adds 500000000. After nine digits scale is 0,
    // and further digits are consumed without effect.
    int64_t scale = 100000000;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      nanos += static_cast<int32_t>((text[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
    if (i == start) return fail(text.substr(start - 1), "Z07:00");
  }
  int32_t offset = 0;
  if (!lit('Z')) {
    const std::size_t at = i;
    // Must be read before lit() steps over the sign.
    const bool neg = i < text.size() && text[i] == '-';
    int oh, om;
    if (!(lit('+') || lit('-')) || !digits(2, oh) || !lit(':') || !digits(2, om) || oh > 24 ||
        om > 59) {
      return fail(text.substr(at), "Z07:00");
    }
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  }
  if (i != text.size()) {
    return Fail(Errorf("parsing time %s: extra text: %q", quoted, text.substr(i)));
  }
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // Catches days that the month lacks. Without it 2023-02-29 would roll over into March 1.
  if (!ymd.ok()) return Fail(Errorf("parsing time %s: day out of range", quoted));
  const int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  Time t;
  // 03:04:05+05:30 is 21:34:05 UTC of the day before.
  t.unix_seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

void Time::JsonWriteTo(std::string& out) const { AppendJsonString(out, RFC3339Nano()); }

std::string Time::JsonReadFrom(const nlohmann::ordered_json& j) {
  if (j.is_null()) return "";
  if (!j.is_string()) return "Time.UnmarshalJSON: input is not a JSON string";
  auto t = ParseRFC3339(j.get_ref<const std::string&>());
  // A failed parse leaves the old value in place.
  if (!t) return t.error()->Error();
  *this = *t;
  return "";
}

}  // namespace platform
