#pragma once

// File access with Go's error texts ("open /x: no such file or directory").

#include <sys/types.h>

#include <string>
#include <string_view>

#include "shared/platform/error.h"

namespace platform {

// Go's text of an errno: glibc's with a lower-case first letter ("no such file or directory").
std::string ErrnoText(int errnum);

// Go's *PathError text: "<op> <path>: <errno text>".
std::string OsErrorText(std::string_view op, std::string_view path, int errnum);

// Go's os.Stat, for telling whether a file is there: none when path can be examined, else
// "stat <path>: <errno text>"; not_exist (when given) tells Go's os.IsNotExist of the failure.
// A path holding NUL is refused before the system call, which would examine the shorter path up
// to the NUL: "stat <path>: invalid argument".
Err Stat(const std::string& path, bool* not_exist = nullptr);

// Go's os.ReadFile: "open <path>: ..." when it cannot be opened, "read <path>: is a directory"
// for a directory.
Result<std::string> ReadFile(const std::string& path);

// ReadFile for a file named from outside, read whole only when it is small: the path must name
// a regular file (a device or a pipe would be read for ever, or never open) of at most max_bytes.
// Failures beyond ReadFile's: "open <path>: invalid argument" for a path holding NUL (the system
// call would open the shorter path up to it), "read <path>: not a regular file" and
// "read <path>: file too large".
Result<std::string> ReadSmallFile(const std::string& path, size_t max_bytes);

// Go's os.WriteFile: creates or truncates path (perm for a new file) and writes data.
Err WriteFile(const std::string& path, std::string_view data, mode_t perm = 0644);

// Replaces path with data in one step, for files that other programs read: the data goes into a
// temporary file in the same directory, is flushed, and the temporary file is renamed over path,
// so a reader never sees a partly written or truncated file and an old longer file leaves
// nothing behind. A new file gets new_mode exactly (no umask); an existing file keeps its mode
// and owner. On failure path is unchanged. Errors name path as Go's os.WriteFile would
// ("open <path>: no such file or directory", "write <path>: no space left on device").
Err WriteFileWhole(const std::string& path, std::string_view data, mode_t new_mode);

}  // namespace platform
