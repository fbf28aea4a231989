#pragma once

// The credentials file's records: a name, "=", the blob's raw bytes and "\n". A blob may hold a
// line feed, so a record runs on over the lines that follow it up to the next line that starts
// a record of its own: a record name (letters, digits and "_") followed by "=", a line that
// begins with one of the credential names the file knows, or a comment line ("#"). The writer
// and the reader of a record follow the same rule.

#include <optional>
#include <string>
#include <string_view>

namespace qcrypt {

// The credential names the file knows.
inline constexpr std::string_view kDbCred = "DB_CRED";
inline constexpr std::string_view kKafkaCertCred = "KAFKA_CERT_CRED";

// Whether the line starts a record (or a comment) of its own rather than continuing one.
bool StartsCredsRecord(std::string_view line);

// The file with the name's record put in: every line that begins with the name is replaced by
// the record, together with the continuation lines of its old blob; every other line stays.
// Without such a line the record is appended. The result ends with "\n".
std::string UpdateCredsFile(std::string_view old, std::string_view name, std::string_view record);

// The blob of the first record of the name (its line begins with the name and "="), its
// continuation lines included; none when the file has no such record.
std::optional<std::string> ReadCredsFileRecord(std::string_view content, std::string_view name);

// Whether a blob, written as a record, reads back whole: none of its lines after the first may
// start a record.
bool ReadsBackWhole(std::string_view blob);

}  // namespace qcrypt
