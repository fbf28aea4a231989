/*
 * Reads, writes, replaces and removes files through system calls, turning failed calls into errors
 * that name the step and the path. A replacement runs from WriteFileWhole through WriteFileBeside
 * and RenameSynced to SyncDirOf: the content is flushed under a temporary name before the rename,
 * and the directory is synced after it. RenameSynced and RemoveSynced first pass BeforeWrite,
 * where a test can halt the process, and RemoveWriteLeftovers clears the temporary files that such
 * a halt leaves.
 */
#include "shared/platform/os/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "shared/platform/os/fd.h"
#include "shared/platform/os/hostpath.h"

namespace platform {

std::string ErrnoText(int errnum) {
  char buf[256];
  // The GNU form may return a static string and leave buf unused, so the result is copied from the
  // returned pointer, not from buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);  // GNU form: returns the text
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

namespace {

// The system calls would use the shorter path up to the NUL: such paths are refused instead.
bool HoldsNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace

std::string OsErrorText(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text.push_back(' ');
  text.append(path);
  text.append(": ");
  text.append(ErrnoText(errnum));
  return text;
}

Err Stat(const std::string& path, bool* not_exist) {
  if (not_exist) *not_exist = false;
  if (HoldsNul(path)) return NewError(OsErrorText("stat", path, EINVAL));
  struct stat st;
  const bool ok = ::stat(path.c_str(), &st) == 0;
  // Taken at once, since building the error text may change errno. After a success it holds a
  // stale value, which is why not_exist also tests ok.
  const int e = errno;
  if (not_exist) *not_exist = !ok && e == ENOENT;
  return ok ? nullptr : NewError(OsErrorText("stat", path, e));
}

Result<std::string> ReadFile(const std::string& path) {
  if (HoldsNul(path)) return Fail(NewError(OsErrorText("open", path, EINVAL)));
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(NewError(OsErrorText("open", path, errno)));
  // Closes fd on every return below, while the reads go on using the plain number.
  const UniqueFd owned(fd);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(NewError(OsErrorText("read", path, errno)));
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

Result<std::string> ReadSmallFile(const std::string& path, size_t max_bytes) {
  if (HoldsNul(path)) return Fail(NewError(OsErrorText("open", path, EINVAL)));
  int fd;
  do {
    // Non-blocking, so that opening a pipe with no writer returns at once.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(NewError(OsErrorText("open", path, errno)));
  UniqueFd owned(fd);
  const std::string too_large = "read " + path + ": file too large";
  // The first check that fails fills this, which keeps the read loop from starting or ends it, so
  // that all failures after the open leave through the one exit below.
  std::string failure;
  struct stat st;
  // Examines the open descriptor rather than the path, so the file checked is the one read even if
  // the path is replaced meanwhile. A directory needs its own check because opening one for
  // reading succeeds.
  if (::fstat(fd, &st) != 0) {
    failure = OsErrorText("read", path, errno);
  } else if (S_ISDIR(st.st_mode)) {
    failure = OsErrorText("read", path, EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    failure = "read " + path + ": not a regular file";
  } else if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    failure = too_large;
  }
  std::string data;
  char buf[65536];
  while (failure.empty()) {
    // The size is checked again before each append, so data never exceeds max_bytes, even for a
    // file that reports size 0 but has content. With a bound of 5, five bytes are kept and the
    // next read must find the end; a sixth byte fails.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = OsErrorText("read", path, errno);
    } else if (n == 0) {
      break;
    } else if (data.size() + static_cast<size_t>(n) > max_bytes) {
      failure = too_large;  // grown since it was examined
    } else {
      data.append(buf, static_cast<size_t>(n));
    }
  }
  owned.Reset();
  if (!failure.empty()) return Fail(NewError(failure));
  return data;
}

Result<std::string> ReadNamedFile(const std::string& path) {
  return ReadSmallFile(path, kMaxNamedFileBytes);
}

Err CheckNamedFile(const std::string& path) {
  auto content = ReadNamedFile(path);
  return content ? nullptr : content.error();
}

Err WriteFile(const std::string& path, std::string_view data, mode_t perm) {
  if (HoldsNul(path)) return NewError(OsErrorText("open", path, EINVAL));
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return NewError(OsErrorText("open", path, errno));
  UniqueFd owned(fd);
  std::size_t done = 0;
  while (done < data.size()) {
    // A write may take fewer bytes than asked, for instance on a nearly full disk, so the loop
    // goes on from done until all are taken.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return NewError(OsErrorText("write", path, errno));
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at the close, so its result counts as well.
  if (owned.Close() != 0) return NewError(OsErrorText("close", path, errno));
  return nullptr;
}

namespace {

// The directory part of path with its slash ("" for a bare name), and the name after it.
std::string DirPart(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}
std::string BasePart(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The temporary files of WriteFileWhole: "." + name + "." and six letters or digits.
constexpr std::size_t kTempSuffix = 6;
bool IsTempOf(std::string_view entry, std::string_view base) {
  // For the base "key.pem" (7 characters), ".key.pem.a1B2c3" has 7 + 2 + 6 = 15. Comparing the
  // length first also keeps the indexes below inside entry.
  if (entry.size() != base.size() + 2 + kTempSuffix || entry[0] != '.') return false;
  if (entry.substr(1, base.size()) != base || entry[1 + base.size()] != '.') return false;
  for (char c : entry.substr(base.size() + 2)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Makes the directory entries of path's directory durable: after a rename or a removal, a
// power loss then keeps the old entry or the new one. A file system that cannot sync a
// directory is taken as it is.
Err SyncDirOf(const std::string& path) {
  // A bare name has no directory part; its entry is in the working directory.
  const std::string dir = DirPart(path).empty() ? "." : DirPart(path);
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return NewError(OsErrorText("open", dir, errno));
  UniqueFd owned(fd);
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    return NewError(OsErrorText("sync", dir, errno));
  }
  return nullptr;
}

}  // namespace

Err WriteFileWhole(const std::string& path, std::string_view data, mode_t new_mode) {
  return WriteFileBeside(path, path, data, new_mode);
}

Err WriteFileBeside(const std::string& path, const std::string& like, std::string_view data,
                    mode_t new_mode) {
  if (HoldsNul(path) || HoldsNul(like)) return NewError(OsErrorText("open", path, EINVAL));
  struct stat old {};
  // Refused before a temporary file is made, as a file cannot be renamed over a directory.
  if (::stat(path.c_str(), &old) == 0 && S_ISDIR(old.st_mode)) {
    return NewError(OsErrorText("open", path, EISDIR));
  }
  // From here old describes like, not path: exists tells whether there is a mode and owner to
  // copy. WriteFileWhole passes the same file for both.
  const bool exists = ::stat(like.c_str(), &old) == 0;
  // It lies in path's own directory because rename cannot cross file systems. The form must stay
  // in step with IsTempOf, or RemoveWriteLeftovers no longer finds these files.
  std::string tmp = DirPart(path) + "." + BasePart(path) + "." + std::string(kTempSuffix, 'X');
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return NewError(OsErrorText("open", path, errno));
  UniqueFd owned(fd);
  // Callers pass errno as an argument, so it is read before the unlink can change it. The error
  // names path, the name the caller knows, not the temporary one.
  auto fail = [&](std::string_view op, int e) {
    owned.Reset();
    ::unlink(tmp.c_str());
    return NewError(OsErrorText(op, path, e));
  };
  // The mask drops the file type from st_mode. fchmod ignores the umask, and it is needed for a
  // new file too, since mkostemp creates its file with mode 0600.
  const mode_t mode = exists ? (old.st_mode & 07777) : new_mode;
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (exists && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    // Only root can give a file away; for anyone else the new file stays theirs.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) return fail("chown", errno);
  }
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    done += static_cast<std::size_t>(n);
  }
  // Must come before the rename: otherwise a power loss could keep the new name but not the data,
  // leaving path empty or cut short.
  if (::fsync(fd) != 0) return fail("write", errno);
  if (owned.Close() != 0) {
    // Saved because the unlink may overwrite it.
    int e = errno;
    ::unlink(tmp.c_str());
    return NewError(OsErrorText("close", path, e));
  }
  if (Err err = RenameSynced(tmp, path)) {
    ::unlink(tmp.c_str());
    return err;
  }
  return nullptr;
}

Err RenameSynced(const std::string& from, const std::string& to) {
  // Halts after the temporary file is complete and before path changes, so a process killed here
  // leaves the old content and one leftover.
  BeforeWrite(BasePart(to));
  if (::rename(from.c_str(), to.c_str()) != 0) return NewError(OsErrorText("rename", to, errno));
  return SyncDirOf(to);
}

Err RemoveSynced(const std::string& path) {
  // The prefix gives removals a count of their own, apart from the writes of the same name.
  BeforeWrite("rm:" + BasePart(path));
  // A missing file still leads to the sync, so that a removal cut short before its own sync is
  // made durable by the next call.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return NewError(OsErrorText("remove", path, errno));
  }
  return SyncDirOf(path);
}

// Must not run while a write of the same path is under way, since its live temporary file matches
// too and its rename would then fail. A directory that cannot be opened yields an empty list, and
// a file that cannot be removed is left out of it.
std::vector<std::string> RemoveWriteLeftovers(const std::string& path) {
  std::vector<std::string> removed;
  const std::string dir = DirPart(path);
  const std::string base = BasePart(path);
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return removed;
  while (struct dirent* e = ::readdir(d)) {
    if (IsTempOf(e->d_name, base) && ::unlink((dir + e->d_name).c_str()) == 0) {
      removed.push_back(dir + e->d_name);
    }
  }
  ::closedir(d);
  if (!removed.empty()) IgnoreError(SyncDirOf(path), "the leftovers are gone either way");
  return removed;
}

void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void PrintLine(std::string_view text) {
  // Text and line break go out in one fwrite, so output of other threads through stdout cannot
  // come between them.
  std::string line(text);
  line += '\n';
  Print(line);
}

}  // namespace platform
