/*
 * Converts between nanosecond counts and duration text, and renders clock times in local time.
 * FormatDuration builds its text from right to left: the unit goes in first, then PrependFrac and
 * PrependInt insert digits in front, and what remains carries over to the next larger unit.
 * ParseDuration reads left to right, one number and unit per round, summing an unsigned magnitude
 * and applying the sign at the end. WriteStderrLine relies on StderrLogPrefix for the start of its
 * line.
 */
#include "shared/platform/text/timefmt.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace platform {
namespace {

// Prepends the fraction v / 10^prec without trailing zeros (nothing when it is zero) and
// returns v / 10^prec.
std::uint64_t PrependFrac(std::string& out, std::uint64_t v, int prec) {
  // Turns true at the first non-zero digit from the right, so trailing zeros are skipped but inner
  // ones kept: v = 1500 with prec 3 inserts ".5" and returns 1.
  bool print = false;
  std::string digits;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void PrependInt(std::string& out, std::uint64_t v) { out.insert(0, std::to_string(v)); }

// The quoting of the time package's messages: non-ASCII and control bytes as \xHH.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

// Two to the 63rd: the magnitude of the smallest int64, and one more than the largest.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Negated as unsigned because the magnitude of the smallest int64 does not fit a signed value.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1000000000) {
    int prec;
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      out = "ns";
    } else if (u < 1000000) {
      prec = 3;
      out = "\xC2\xB5s";  // U+00B5 micro sign
    } else {
      prec = 6;
      out = "ms";
    }
    u = PrependFrac(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    // 123250000000 puts ".25" before the "s" and leaves 123 seconds, which split into 3 seconds
    // and 2 minutes: "2m3.25s".
    u = PrependFrac(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {  // hours are the largest unit: days vary in length
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Fail(NewError("time: invalid duration " + TimeQuote(orig))); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a single zero may stand without a unit; "00" goes on into the loop and fails for its
  // missing unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  std::uint64_t d = 0;
  while (!s.empty()) {
    std::uint64_t v = 0;
    std::uint64_t f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Leading integer.
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before multiplying so that v * 10 cannot wrap; the test after it catches a last
      // digit that steps past the limit.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: stops gaining precision on overflow instead of failing.
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t k = 0;
      for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k) {
        if (overflow) continue;
        // Further digits are still consumed, but neither f nor scale changes, so the two stay in
        // step.
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[k] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    if (!pre && !post) return invalid();
    std::size_t u = 0;
    // A unit runs up to the next digit or dot, so a space belongs to it: "5 s" gives the unknown
    // unit " s".
    for (; u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9'); ++u) {
    }
    if (u == 0) return Fail(NewError("time: missing unit in duration " + TimeQuote(orig)));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") {
      // Both the micro sign U+00B5 and the Greek mu U+03BC are accepted.
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1000000;
    } else if (unit_text == "s") {
      unit = 1000000000;
    } else if (unit_text == "m") {
      unit = 60000000000;
    } else if (unit_text == "h") {
      unit = 3600000000000;
    } else {
      return Fail(NewError("time: unknown unit " + TimeQuote(unit_text) + " in duration " +
                           TimeQuote(orig)));
    }
    // Dividing the limit avoids a wrapping product: for hours the quotient is 2562047, so 2562048h
    // is refused here.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For ".5s" f is 5 and scale is 10, giving 5 * (1e9 / 10) = 500000000; anything below a
      // nanosecond is cut off.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // With a minus sign a magnitude of exactly 2^63 is valid and becomes the smallest int64; without
  // one, the next check refuses it.
  if (neg) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - d));
  if (d > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d));
}

std::string FormatRFC3339Local(std::chrono::system_clock::time_point t) {
  // Floor, unlike a plain cast, also moves times before 1970 to the earlier second.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    char zone[48];
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that both divisions work on a positive number: 19800 prints
    // as 05:30.
    if (off < 0) off = -off;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out.append(zone);
  }
  return out;
}

std::string StderrLogPrefix() {
  std::time_t secs = std::time(nullptr);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void WriteStderrLine(std::string_view text) {
  std::string line = StderrLogPrefix();
  line.append(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace platform
