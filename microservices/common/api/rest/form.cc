/*
 * Builds a request's form values from its body and URL query, and strips token arguments from URLs
 * meant for logs. ParseMultipartForm drives the parsing: it picks a body reader by content type,
 * appends the query values between the url-encoded and the multipart ones, and stores the result
 * in the request, where FormValue, ParsedForm and FormBodySize find it. The helpers work on views
 * into the caller's text and consume it from the front, so that text must outlive them.
 */
#include "microservices/common/api/rest/form.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "shared/platform/text/strings.h"

namespace rest {
namespace {

// One byte beyond this is still taken, so that a body of exactly 10485760 bytes parses and one of
// 10485761 is refused.
constexpr std::size_t kMaxFormBody = 10 << 20;
// ReadMultipart adds another 10 MiB to this, which makes 44040192 bytes for names and values
// together.
constexpr std::int64_t kMaxMultipartMemory = 32 << 20;
constexpr int kMaxMultipartParts = 1000;

bool IsTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}
bool IsTokenChar(char c) { return c > 0x20 && c < 0x7f && !IsTSpecial(c); }
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  s = TrimLeftSpace(s);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits a leading token off `s`.
std::string_view ConsumeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A token or a quoted string; nullopt (and `s` untouched) when neither is there.
std::optional<std::string> ConsumeValue(std::string_view& s) {
  if (s.empty() || s.front() != '"') {
    std::string_view token = ConsumeToken(s);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // A backslash escapes only a separator character: \" gives a quote, while the backslashes in
    // "C:\dev\a.txt" stay, since d and a are not separators.
    if (c == '\\' && i + 1 < s.size() && IsTSpecial(s[i + 1])) {
      out += s[++i];
      continue;
    }
    // A raw line break inside the quotes refuses the value, as does a missing closing quote below;
    // `s` has not moved in either case.
    if (c == '\r' || c == '\n') return std::nullopt;
    out += c;
  }
  return std::nullopt;
}

struct MediaType {
  std::string type;  // lower case; empty when the type itself is malformed
  std::map<std::string, std::string> params;
  bool params_ok = true;
};

// "type/subtype; name=value; ..." with case-insensitive type and parameter names.
MediaType ParseMediaType(std::string_view v) {
  MediaType mt;
  std::string_view base = v.substr(0, v.find(';'));
  std::string type = platform::ToLower(TrimSpace(base));
  std::string_view check = type;
  // A type without a slash passes too, which lets the same parser read a Content-Disposition value
  // such as "form-data; name=x".
  if (ConsumeToken(check).empty()) return mt;
  if (!check.empty()) {
    if (check.front() != '/') return mt;
    check.remove_prefix(1);
    if (ConsumeToken(check).empty() || !check.empty()) return mt;
  }
  mt.type = type;
  // `base` was measured before trimming, so the rest begins exactly at the first ";" or is empty.
  std::string_view rest = v.substr(base.size());
  while (true) {
    rest = TrimLeftSpace(rest);
    if (rest.empty()) break;
    std::string_view start = rest;
    bool ok = false;
    std::string name;
    std::optional<std::string> value;
    if (rest.front() == ';') {
      rest = TrimLeftSpace(rest.substr(1));
      name = platform::ToLower(ConsumeToken(rest));
      rest = TrimLeftSpace(rest);
      if (!name.empty() && !rest.empty() && rest.front() == '=') {
        rest = TrimLeftSpace(rest.substr(1));
        value = ConsumeValue(rest);
        ok = value.has_value();
      }
    }
    if (!ok) {
      if (TrimSpace(start) == ";") break;  // a trailing semicolon is tolerated
      mt.params_ok = false;
      // One bad parameter discards those read before it, but the type stays: a url-encoded body is
      // still parsed, while multipart is not attempted.
      mt.params.clear();
      break;
    }
    // Names are lower case by now, so "a=1; A=2" counts as a duplicate and voids all parameters,
    // even when the values agree.
    if (!mt.params.emplace(name, *value).second) {
      mt.params_ok = false;
      mt.params.clear();
      break;
    }
  }
  return mt;
}

using platform::HexDigitValue;

std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must be there: "%4" fails with 2 >= 2, while "%41" passes and gives 4 * 16 + 1
      // = 65, the letter A.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Values already in `to` stay in front, and FormValue returns the front one, so the order of the
// Append calls decides which source wins.
void Append(Values& to, const Values& from) {
  for (const auto& [name, values] : from) {
    auto& list = to[name];
    list.insert(list.end(), values.begin(), values.end());
  }
}

// One header block of a multipart part, up to its empty line.
struct PartHeader {
  std::string disposition;
};

// Reads the value fields of a multipart body; nullopt with `err` set on a malformed body or one
// over the budget (then no field counts, as with the platform).
std::optional<Values> ReadMultipart(std::string_view body, const std::string& boundary,
                                    std::size_t& consumed, platform::Err& err) {
  const std::string dash = "--" + boundary;
  // Parts end in CRLF; a first delimiter ending in a bare LF switches to LF for the rest.
  std::string_view nl = "\r\n";
  std::size_t pos = 0;
  auto next_line = [&](std::string_view& line) {
    // A line keeps its line break, and the last one may lack it; false means that nothing is left.
    if (pos >= body.size()) return false;
    std::size_t end = body.find('\n', pos);
    end = end == std::string_view::npos ? body.size() : end + 1;
    line = body.substr(pos, end - pos);
    pos = end;
    return true;
  };
  auto skip_lwsp = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
  };
  auto is_delimiter = [&](std::string_view line, bool first) {
    if (!line.starts_with(dash)) return false;
    std::string_view rest = skip_lwsp(line.substr(dash.size()));
    // Only the first delimiter may change the line break, since the parts after it are all
    // searched with the one chosen here.
    if (first && rest == "\n") nl = "\n";
    return rest == nl;
  };
  auto is_final = [&](std::string_view line) {
    if (!line.starts_with(dash + "--")) return false;
    std::string_view rest = skip_lwsp(line.substr(dash.size() + 2));
    return rest.empty() || rest == nl;
  };
  auto fail = [&](std::string text) {
    err = platform::NewError(std::move(text));
    // A failed read counts the whole body as read, wherever it stopped.
    consumed = body.size();
    return std::nullopt;
  };

  Values values;
  std::int64_t budget = kMaxMultipartMemory + (10 << 20);
  int parts = 0;
  std::string_view line;
  // Preamble up to the first delimiter.
  while (true) {
    if (!next_line(line)) return fail("multipart: NextPart: EOF");
    if (is_delimiter(line, true)) break;
    if (is_final(line)) {
      consumed = pos;
      return values;
    }
  }
  while (true) {
    if (++parts > kMaxMultipartParts) return fail("multipart: message too large");
    PartHeader header;
    while (true) {
      if (!next_line(line)) return fail("multipart: NextPart: EOF");
      std::string_view text = line;
      if (text.ends_with('\n')) text.remove_suffix(1);
      if (text.ends_with('\r')) text.remove_suffix(1);
      if (text.empty()) break;
      std::size_t colon = text.find(':');
      if (colon == std::string_view::npos) return fail("malformed MIME header line");
      if (CanonicalHeaderKey(TrimSpace(text.substr(0, colon))) == "Content-Disposition")
        header.disposition = std::string(TrimSpace(text.substr(colon + 1)));
    }
    // The content runs to the next "<nl>--boundary".
    const std::string delim = std::string(nl) + dash;
    // The line break before the dashes belongs to the delimiter and not to the value, so dashes in
    // the middle of a line do not end the content.
    std::size_t end = body.find(delim, pos);
    if (end == std::string_view::npos) return fail("multipart: NextPart: EOF");
    std::string_view content = body.substr(pos, end - pos);
    // Stops at the dashes, so that next_line below returns the delimiter line itself.
    pos = end + nl.size();
    MediaType disp = ParseMediaType(header.disposition);
    std::string name, filename;
    if (disp.type == "form-data") {
      // An absent parameter reads as empty; a part without a name is skipped, and one with a
      // filename gives no value.
      name = disp.params["name"];
      filename = disp.params["filename"];
    }
    if (!name.empty()) {
      // Each named field is charged its name plus 100 bytes, so many tiny fields use up the budget
      // too; with the name "a", 44040091 bytes of value still fit. File content is not charged, as
      // it is not kept.
      budget -= static_cast<std::int64_t>(name.size()) + 100;
      if (filename.empty()) budget -= static_cast<std::int64_t>(content.size());
      if (budget < 0) return fail("multipart: message too large");
      if (filename.empty()) values[name].emplace_back(content);
    }
    if (!next_line(line)) return fail("multipart: NextPart: EOF");
    if (is_final(line)) break;
    if (!is_delimiter(line, false)) return fail("multipart: unexpected line in Next()");
  }
  consumed = pos;
  return values;
}

}  // namespace

Values ParseQuery(std::string_view query, platform::Err* err) {
  Values out;
  auto note = [&](std::string text) {
    // Keeps the first fault only, which needs the caller's error to start out null.
    if (err != nullptr && *err == nullptr) *err = platform::NewError(std::move(text));
  };
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A ";" anywhere in the pair drops it whole, in the value as well: "a=1;b=2&c=3" gives only c.
    if (pair.find(';') != std::string_view::npos) {
      note("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto name = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!name || !value) {
      note("invalid URL escape");
      continue;
    }
    out[*name].push_back(std::move(*value));
  }
  return out;
}

std::string StripAccessToken(std::string_view url) {
  std::size_t q = url.find('?');
  if (q == std::string_view::npos || q + 1 == url.size()) return std::string(url);
  std::string_view query = url.substr(q + 1);
  // Both "&" and ";" end an argument here: other readers of the URL than the form read (a
  // proxy, a peer's platform) split on either, and a token behind ";" is a token all the same.
  // Each argument kept keeps the separator that came before it.
  std::string kept;
  char separator = 0;
  while (true) {
    std::size_t end = query.find_first_of("&;");
    std::string_view pair = query.substr(0, end);
    // Comparing the decoded name catches "access%5Ftoken"; a name that does not decode is nullopt,
    // which differs from the text, and is kept as sent.
    if (QueryUnescape(pair.substr(0, pair.find('='))) != "access_token") {
      // The first argument kept gets no separator, so "access_token=a;b=c" becomes "b=c" and not
      // ";b=c".
      if (!kept.empty()) kept += separator;
      kept += pair;
    }
    if (end == std::string_view::npos) break;
    separator = query[end];
    query.remove_prefix(end + 1);
  }
  std::string out(url.substr(0, q));
  if (!kept.empty()) out += "?" + kept;
  return out;
}

platform::Err ParseMultipartForm(Request& r) {
  // A later call returns null even when the first reported a fault.
  if (r.values.form) return nullptr;
  platform::Err err;
  Values form;
  std::string content_type = r.header.Get("Content-Type");
  // The body is read where it lies and stays as it came: the handler reads it whole, whatever
  // its content type.
  const std::string_view body = r.body;
  std::size_t body_read = 0;
  // No Content-Type reads as "application/octet-stream": no form in the body, and no multipart.
  const bool typed = !content_type.empty();
  if (typed && (r.method == "POST" || r.method == "PUT" || r.method == "PATCH")) {
    MediaType mt = ParseMediaType(content_type);
    if (mt.type.empty()) err = platform::NewError("mime: no media type");
    if (mt.type == "application/x-www-form-urlencoded") {
      body_read = std::min(body.size(), kMaxFormBody + 1);
      const std::string_view text = body.substr(0, body_read);
      if (text.size() > kMaxFormBody) {
        err = platform::NewError("http: POST too large");
      } else {
        platform::Err qerr;
        form = ParseQuery(text, &qerr);
        if (!err) err = qerr;
      }
    }
  }
  if (!r.raw_query.empty()) {
    platform::Err qerr;
    Append(form, ParseQuery(r.raw_query, &qerr));
    if (!err) err = qerr;
  }

  MediaType mt = typed ? ParseMediaType(content_type) : MediaType{};
  if (typed && mt.type == "multipart/form-data" && mt.params_ok) {
    auto boundary = mt.params.find("boundary");
    if (boundary == mt.params.end() || boundary->second.empty()) {
      err = platform::NewError("no multipart boundary param in Content-Type");
    } else {
      std::size_t consumed = 0;
      platform::Err merr;
      auto values = ReadMultipart(body, boundary->second, consumed, merr);
      body_read = consumed;
      if (values)
        Append(form, *values);
      else
        err = merr;
    }
  } else {
    // The answer to most requests (FormValue ignores it): made once.
    static const platform::Err kNotMultipart =
        platform::NewError("request Content-Type isn't multipart/form-data");
    // Requests without a usable multipart type end with this error, yet their url-encoded and
    // query values are stored all the same, so a non-null result does not mean an empty form.
    err = kNotMultipart;
  }
  // Set after failures too, which is why FormValue can dereference it without a test.
  r.values.form = std::move(form);
  r.values.form_body_size = body_read;
  return err;
}

std::string FormValue(Request& r, std::string_view name) {
  platform::IgnoreError(ParseMultipartForm(r),
                        "a form that does not parse gives the values read so far");
  const Values& form = *r.values.form;
  auto it = form.find(name);
  return it == form.end() || it->second.empty() ? std::string() : it->second.front();
}

const Values* ParsedForm(const Request& r) { return r.values.form ? &*r.values.form : nullptr; }

std::size_t FormBodySize(const Request& r) { return r.values.form_body_size; }

}  // namespace rest
