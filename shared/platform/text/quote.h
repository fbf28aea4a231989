#pragma once

// The quoting of "%q" and of log values, and the log writer's bare-or-quoted value rule.

#include <string>
#include <string_view>

namespace platform {

// Double-quoted with backslash escapes (\n, \x00, \u00a0); printable non-ASCII kept as is.
std::string Quote(std::string_view s);

// A single-quoted rune.
std::string QuoteRune(char32_t r);

// A log field value: written bare when made only of [A-Za-z0-9-./@^_+] (an empty value too),
// else quoted with Quote; force_quote quotes every value.
std::string LogValue(std::string_view text, bool force_quote = false);
// The same, appended to out.
void AppendLogValue(std::string& out, std::string_view text, bool force_quote = false);

}  // namespace platform
