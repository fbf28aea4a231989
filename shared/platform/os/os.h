#pragma once

// File access whose failures carry the texts that replies and logs show and that callers compare
// ("open /x: no such file or directory").

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "shared/platform/text/error.h"

namespace platform {

// The text of an errno in those failures: glibc's with a lower-case first letter ("no such file
// or directory").
std::string ErrnoText(int errnum);

// The text of a failed file operation: "<op> <path>: <errno text>".
std::string OsErrorText(std::string_view op, std::string_view path, int errnum);

// Tells whether a file is there: none when path can be examined, else "stat <path>: <errno
// text>"; not_exist (when given) is set when the path, or a directory on it, is missing.
// A path holding NUL is refused before the system call, which would examine the shorter path up
// to the NUL: "stat <path>: invalid argument".
Err Stat(const std::string& path, bool* not_exist = nullptr);

// The whole file: "open <path>: ..." when it cannot be opened, "read <path>: is a directory" for
// a directory.
Result<std::string> ReadFile(const std::string& path);

// ReadFile for a file named from outside, read whole only when it is small: the path must name
// a regular file (a device or a pipe would be read for ever, or never open) of at most max_bytes.
// Failures beyond ReadFile's: "open <path>: invalid argument" for a path holding NUL (the system
// call would open the shorter path up to it), "read <path>: not a regular file" and
// "read <path>: file too large".
Result<std::string> ReadSmallFile(const std::string& path, size_t max_bytes);

// The most of a file that a request names (a CA file, a certificate, a key, a file to install)
// that the service reads: such files hold a few certificates or keys.
inline constexpr size_t kMaxNamedFileBytes = 1 << 20;

// How every file that a request names is read: ReadSmallFile with kMaxNamedFileBytes, so that a
// FIFO, a device, a directory or a file past 1 MiB fails at once with an error naming the path.
Result<std::string> ReadNamedFile(const std::string& path);

// The checks of ReadNamedFile without keeping the content, for a file that a library opens by
// its path afterwards (the database drivers).
Err CheckNamedFile(const std::string& path);

// Creates or truncates path (perm for a new file) and writes data; failures name the step and
// path as ReadFile's do ("open <path>: ...", "write <path>: ...").
Err WriteFile(const std::string& path, std::string_view data, mode_t perm = 0644);

// Replaces path with data in one step, for files that other programs read: the data goes into a
// temporary file in the same directory (".<name>.XXXXXX"), is flushed, and the temporary file
// is renamed over path and the directory synced (RenameSynced), so a reader never sees a partly
// written or truncated file, an old longer file leaves nothing behind, and after a power loss
// path holds the old data or the new. A new file gets new_mode exactly (no umask); an existing
// file keeps its mode and owner. On failure path is unchanged. Errors name path as WriteFile's
// do ("open <path>: no such file or directory", "write <path>: no space left on device").
// Every file the service writes is written this way.
Err WriteFileWhole(const std::string& path, std::string_view data, mode_t new_mode);
// The same, with the mode and owner that the file like has (new_mode when it is missing): for a
// file written whole beside the one it is to replace later.
Err WriteFileBeside(const std::string& path, const std::string& like, std::string_view data,
                    mode_t new_mode);
// Renames from to to and syncs the directory of to.
Err RenameSynced(const std::string& from, const std::string& to);
// Removes path (a missing one counts as removed) and syncs its directory.
Err RemoveSynced(const std::string& path);
// Removes the temporary files that WriteFileWhole leaves beside path when the process is cut
// short before their rename, and nothing else; the paths removed.
std::vector<std::string> RemoveWriteLeftovers(const std::string& path);

// Writes text to standard output and flushes it at once, for the lines that the service reports
// there beside its log, so that a reader of the output sees them in the order of the requests.
void Print(std::string_view text);
// The same with a line break after text.
void PrintLine(std::string_view text);

}  // namespace platform
