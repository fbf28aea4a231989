/*
 * Turns the argument list into an Options record, driven by one table that pairs each option name
 * with its help, default text and setter. ParseOptions looks names up in that table and calls the
 * setter, which writes straight into the result; integer setters go through ParseInt64. Usage
 * prints the same table, so an option added there is both accepted and listed. The table is built
 * on first use and is constant afterwards.
 */
#include "config/options.h"

#include <algorithm>
#include <functional>
#include <map>

#include "shared/platform/text/quote.h"

namespace config {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Checks only where underscores stand, not whether the digits suit the base. `saw` holds the kind
// of the last character: '^' start, '0' digit or base prefix, '_' underscore, '!' anything else.
// An underscore must follow a '0' state and be followed by a digit, so "0x_1" passes while "1__0"
// fails at the second underscore and "1_" at the final return.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

struct OptionDef {
  std::string name;
  bool is_int;
  std::string help;
  std::string default_text;
  // Stores the text in the option's own field; on false the last argument holds the reason.
  std::function<bool(Options&, const std::string&, std::string&)> set;
};

const std::vector<OptionDef>& Definitions() {
  static const std::vector<OptionDef> kDefs = [] {
    // The default texts are read from a default-constructed Options, so the usage follows the
    // initializers in the header.
    Options d;
    // The member pointer is captured by copy because the setters outlive this initializer. A text
    // setter accepts every value, including an empty one.
    auto text = [](std::string Options::*field) {
      return [field](Options& o, const std::string& v, std::string&) {
        o.*field = v;
        return true;
      };
    };
    auto integer = [](int64_t Options::*field) {
      return [field](Options& o, const std::string& v, std::string& err) {
        return ParseInt64(v, o.*field, err);
      };
    };
    std::vector<OptionDef> defs = {
        {"loglvl", false, "Used for setting the log level", d.loglvl, text(&Options::loglvl)},
        {"logpath", false, "Used for setting the log path", d.logpath, text(&Options::logpath)},
        {"port", false, "Used for configuring config server port", d.port, text(&Options::port)},
        {"readheadertimeout", true, "Used for configuring http header read timeout",
         std::to_string(d.readheadertimeout), integer(&Options::readheadertimeout)},
        {"writetimeout", true, "Used for configuring http write timeout",
         std::to_string(d.writetimeout), integer(&Options::writetimeout)},
        {"overrideKafkaSecure", false, "Used for overriding kaaka secure mode",
         d.overrideKafkaSecure, text(&Options::overrideKafkaSecure)},
    };
    // Usage prints in table order, so this sort is what lists the options by name.
    std::sort(defs.begin(), defs.end(),
              [](const OptionDef& a, const OptionDef& b) { return a.name < b.name; });
    return defs;
  }();
  return kDefs;
}

}  // namespace

// `out` is written only on success, so a refused value leaves the option at its earlier setting.
// Syntax errors win over range errors, since the range is judged after the whole text has been
// read.
bool ParseInt64(std::string_view s0, int64_t& out, std::string& error) {
  std::string_view s = s0;
  if (s.empty()) {
    error = "parse error";
    return false;
  }
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (!s.empty() && s[0] == '0') {
    // Requiring three characters sends a bare "0x" to the octal branch, where the left-over "x" is
    // refused as a digit.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // A lone sign ends here. Plain "0" is also empty by now, but with base 8, and goes on to yield
  // 0.
  if (s.empty() && base != 8) {
    error = "parse error";
    return false;
  }
  bool underscores = false;
  unsigned __int128 value = 0;
  bool range = false;
  for (char c : s) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      digit = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      error = "parse error";
      return false;
    }
    if (digit >= base) {
      error = "parse error";
      return false;
    }
    value = value * base + digit;
    // Clamping at 2^64 keeps long inputs from wrapping the 128-bit value, while the loop still
    // checks the remaining characters.
    if (value > (static_cast<unsigned __int128>(1) << 64)) {
      range = true;
      value = static_cast<unsigned __int128>(1) << 64;
    }
  }
  // Needs the original text: "0_7" is valid, but its stripped rest "_7" would be refused.
  if (underscores && !UnderscoreOK(s0)) {
    error = "parse error";
    return false;
  }
  // The negative side reaches one further: -9223372036854775808 fits, +9223372036854775808 does
  // not.
  const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 63;
  if (range || (!negative && value >= limit) || (negative && value > limit)) {
    error = "value out of range";
    return false;
  }
  // Negating in 128 bits matters for 2^63, which has no positive int64_t form.
  out =
      negative ? static_cast<int64_t>(-static_cast<__int128>(value)) : static_cast<int64_t>(value);
  return true;
}

std::string Usage(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const OptionDef& d : Definitions()) {
    out += "  -" + d.name + (d.is_int ? " int" : " string") + "\n    \t" + d.help;
    // A default of 0 or an empty text is left out of the listing.
    if (d.is_int) {
      if (d.default_text != "0") out += " (default " + d.default_text + ")";
    } else if (!d.default_text.empty()) {
      out += " (default " + platform::Quote(d.default_text) + ")";
    }
    out += "\n";
  }
  return out;
}

// Options apply from left to right, so a repeated one keeps its last value, and the first error or
// help request ends the parse.
ParsedOptions ParseOptions(const std::vector<std::string>& args, std::string_view program) {
  ParsedOptions result;
  auto fail = [&](const std::string& complaint) {
    result.status = ParsedOptions::Status::kError;
    result.exit_code = 2;
    result.message = complaint + "\n" + Usage(program);
    return result;
  };
  for (size_t i = 0; i < args.size();) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    // Splits at the first '=', so "-logpath=a=b" gives "a=b". "-loglvl=" counts as having an empty
    // value and does not take the next argument.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto def = std::find_if(Definitions().begin(), Definitions().end(),
                            [&](const OptionDef& d) { return d.name == name; });
    if (def == Definitions().end()) {
      if (name == "help" || name == "h") {
        result.status = ParsedOptions::Status::kHelp;
        result.exit_code = 0;
        result.message = Usage(program);
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // The next argument is taken whatever it looks like: "-port -help" sets the port to "-help".
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    std::string error;
    if (!def->set(result.options, value, error)) {
      return fail("invalid value " + platform::Quote(value) + " for flag -" + name + ": " + error);
    }
    if (name == "logpath") result.logpath_given = true;
  }
  return result;
}

}  // namespace config
