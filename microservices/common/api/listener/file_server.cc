#include "microservices/common/api/listener/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "microservices/common/api/listener/descriptors.h"
#include "microservices/common/api/listener/error_reply.h"
#include "microservices/common/api/listener/reply.h"
#include "microservices/common/api/listener/sniff.h"
#include "microservices/common/api/listener/url.h"
#include "shared/platform/os/fd.h"
#include "shared/platform/os/hostpath.h"
#include "shared/platform/text/strings.h"

namespace rest {
namespace {

// kNoDescriptor: the file would take a descriptor of the reserve (descriptors.h), or none is left.
enum class OpenError { kNone, kNotExist, kPermission, kNoDescriptor, kOther };

// What tells one state of a file of the tree from another: the file itself (device and inode),
// its kind, permissions and owner, its size and its modification and change times (the change
// time moves with every write, rename, link and change of permissions).
struct FileState {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileState&) const = default;
};

std::int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileState StateOf(const struct stat& st) {
  return {st.st_dev,
          st.st_ino,
          st.st_mode,
          st.st_uid,
          st.st_gid,
          st.st_size,
          Nanoseconds(st.st_mtim),
          Nanoseconds(st.st_ctim)};
}

// A regular file of the tree as the cache keeps it: its state when it was read, and its bytes.
struct CachedFile {
  struct stat st {};
  // The states of the directories on the way to it from the tree's directory, outermost first.
  std::vector<FileState> dirs;
  std::string content;
  std::string type;           // its content type
  std::string last_modified;  // its Last-Modified value, empty without a modification time
};

class File {
 public:
  File() = default;
  File(platform::UniqueFd fd, struct stat st, std::string name)
      : fd_(std::move(fd)), st_(st), name_(std::move(name)) {}
  // The file's bytes from the cache.
  File(std::shared_ptr<const CachedFile> cached, std::string name)
      : st_(cached->st), name_(std::move(name)), cached_(std::move(cached)) {}
  // A descriptor that stays its owner's (the tree's directory).
  static File Borrowed(int fd, struct stat st, std::string name) {
    File f;
    f.borrowed_ = fd;
    f.st_ = st;
    f.name_ = std::move(name);
    return f;
  }
  int fd() const { return fd_ ? fd_.get() : borrowed_; }
  const struct stat& st() const { return st_; }
  bool is_dir() const { return S_ISDIR(st_.st_mode); }
  off_t size() const { return st_.st_size; }
  std::time_t mtime() const { return st_.st_mtim.tv_sec; }
  // The opened name's last element; it gives the content type.
  const std::string& name() const { return name_; }
  // The cache's copy of the file, or null when the file is read through fd.
  const CachedFile* cached() const { return cached_.get(); }
  // Serves the file from the cache's copy from now on; its descriptor is closed.
  void UseCached(std::shared_ptr<const CachedFile> cached) {
    fd_.Reset();
    borrowed_ = -1;
    cached_ = std::move(cached);
  }

 private:
  platform::UniqueFd fd_;
  int borrowed_ = -1;  // a descriptor someone else owns and closes
  struct stat st_ {};
  std::string name_;
  std::shared_ptr<const CachedFile> cached_;
};

OpenError FromErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
    case EXDEV:  // the name leads out of the tree: to the client it does not exist here
      return OpenError::kNotExist;
    case EACCES:
    case EPERM:
      return OpenError::kPermission;
    case EMFILE:
    case ENFILE:
      return OpenError::kNoDescriptor;
    default:
      return OpenError::kOther;
  }
}

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t s = p.rfind('/');
  return std::string(s == std::string_view::npos ? p : p.substr(s + 1));
}

// Whether the open file lies inside the root (used only where openat2 is unavailable).
bool InsideRoot(int fd, const std::string& root) {
  char real_root[PATH_MAX];
  if (!::realpath(root.c_str(), real_root)) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n < 0) return false;
  target[n] = '\0';
  std::string_view t(target), r(real_root);
  return t == r || (t.starts_with(r) && (r == "/" || t[r.size()] == '/'));
}

std::string TypeByExtension(const std::string& name);

// Opens a name relative to the directory dir_fd beneath it, so that no "..", absolute link or
// link leading out of the tree can be followed; root is the tree's path.
std::pair<File, OpenError> OpenBeneath(int dir_fd, const std::string& rel, const std::string& name,
                                       const std::string& root) {
  if (rel.find('\0') != std::string::npos) return {File(), OpenError::kOther};
  // The file's descriptor, and the reply's own for a large file (ReplyWriter::WriteFile).
  if (!Descriptors::Get().Fit(2)) return {File(), OpenError::kNoDescriptor};
  struct open_how how {};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  platform::UniqueFd fd(
      static_cast<int>(::syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof how)));
  if (!fd && errno == ENOSYS) {
    fd.Reset(::openat(dir_fd, rel.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd && !InsideRoot(fd.get(), root)) {
      fd.Reset();
      errno = EXDEV;
    }
  }
  if (!fd) return {File(), FromErrno(errno)};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    return {File(), OpenError::kPermission};
  }
  return {File(std::move(fd), st, BaseName(name)), OpenError::kNone};
}

// The tree's directory, open.
struct TreeDir {
  platform::UniqueFd fd;
  struct stat st {};
};

// The tree's directory and the small files of the tree, kept between requests while they are
// provably what a fresh opening would give. The directory stays open while the tree's path
// names it in the same state; a file's bytes are served from memory while every directory on
// its way from the tree's directory, and the file itself, are still the same entries in the
// same state (looked at without following links: a link or a replaced entry on the way makes
// it a miss, and the name is opened beneath the tree as always). What is kept was opened
// beneath the tree: nothing outside it is ever read.
class TreeCache {
 public:
  explicit TreeCache(std::string root)
      : root_(std::move(root)),
        settle_ns_(
            std::chrono::nanoseconds(platform::HostRootShorterTime(kSettleEnv, kSettle)).count()) {}
  const std::string& root() const { return root_; }

  // The tree's directory; null with the reason when it cannot be opened. One stat of the
  // tree's path while it is unchanged.
  std::shared_ptr<const TreeDir> Dir(OpenError* err) {
    struct stat now {};
    const bool seen = ::stat(root_.c_str(), &now) == 0;
    {
      std::lock_guard lock(mu_);
      if (seen && dir_ && StateOf(dir_->st) == StateOf(now)) return dir_;
    }
    if (!Descriptors::Get().Fit(1)) {
      *err = OpenError::kNoDescriptor;
      return nullptr;
    }
    auto dir = std::make_shared<TreeDir>();
    dir->fd.Reset(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir->fd || ::fstat(dir->fd.get(), &dir->st) != 0) {
      *err = FromErrno(errno);
      if (*err == OpenError::kNoDescriptor) return nullptr;
      std::lock_guard lock(mu_);
      dir_ = nullptr;
      files_.clear();
      bytes_ = 0;
      return nullptr;
    }
    // Another directory, or the same one changed: what was kept of the old one goes.
    std::lock_guard lock(mu_);
    dir_ = dir;
    files_.clear();
    bytes_ = 0;
    return dir;
  }

  // The kept file of the tree's relative name rel, when it is still the same; a stat of each
  // directory on the way and of the file.
  std::shared_ptr<const CachedFile> Find(const std::shared_ptr<const TreeDir>& dir,
                                         const std::string& rel) {
    std::shared_ptr<const CachedFile> kept;
    {
      std::lock_guard lock(mu_);
      if (dir != dir_) return nullptr;
      auto it = files_.find(rel);
      if (it == files_.end()) return nullptr;
      kept = it->second;
    }
    struct stat st {};
    if (!PathHolds(dir->fd.get(), rel, &kept->dirs, &st) || StateOf(st) != StateOf(kept->st)) {
      std::lock_guard lock(mu_);
      auto it = files_.find(rel);
      if (it != files_.end() && it->second == kept) {
        bytes_ -= kept->content.size();
        files_.erase(it);
      }
      return nullptr;
    }
    return kept;
  }

  // Keeps the regular file f, just opened beneath the tree as rel, when it is small and has
  // settled; returns what was kept, or null (f is then served through its descriptor).
  std::shared_ptr<const CachedFile> Keep(const std::shared_ptr<const TreeDir>& dir,
                                         const std::string& rel, const File& f) {
    if (!S_ISREG(f.st().st_mode) || f.size() > kMaxFileBytes || !Settled(f.st())) return nullptr;
    auto kept = std::make_shared<CachedFile>();
    kept->st = f.st();
    if (!ReadFileRange(f.fd(), 0, f.size(), kept->content)) return nullptr;
    // The bytes are the file's when nothing changed while they were read, and the name still
    // leads to the same file through plain directories.
    struct stat after {};
    if (::fstat(f.fd(), &after) != 0 || StateOf(after) != StateOf(kept->st)) return nullptr;
    struct stat entry {};
    if (!PathHolds(dir->fd.get(), rel, nullptr, &entry, &kept->dirs) ||
        StateOf(entry) != StateOf(kept->st)) {
      return nullptr;
    }
    kept->type = TypeByExtension(f.name());
    if (kept->type.empty()) {
      kept->type = DetectContentType(std::string_view(kept->content).substr(0, 512));
    }
    if (f.mtime() > 0) {
      kept->last_modified = HttpDate(std::chrono::system_clock::from_time_t(f.mtime()));
    }
    std::lock_guard lock(mu_);
    if (dir != dir_) return kept;
    if (files_.size() >= kMaxFiles || bytes_ + kept->content.size() > kMaxBytes) {
      files_.clear();
      bytes_ = 0;
    }
    auto [it, added] = files_.try_emplace(rel, kept);
    if (!added) {
      bytes_ -= it->second->content.size();
      it->second = kept;
    }
    bytes_ += kept->content.size();
    return kept;
  }

 private:
  static constexpr off_t kMaxFileBytes = 1 << 20;
  static constexpr std::size_t kMaxBytes = std::size_t{16} << 20;
  static constexpr std::size_t kMaxFiles = 1024;
  // A file is kept only once its last change lies this far back: a change made within the
  // same tick of the file system's clock as the one before it would leave its times as they
  // were. Under a host root a test may name a shorter time.
  static constexpr std::string_view kSettleEnv = "QEL_FILE_SETTLE_MS";
  static constexpr std::chrono::milliseconds kSettle{1000};

  bool Settled(const struct stat& st) const {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t last = std::max(Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim));
    return Nanoseconds(now) - last >= settle_ns_;
  }

  // Whether every directory on the way to rel (relative to dir_fd) is a plain directory, in
  // the states `want` (when given; else their states are put into *seen), with the entry
  // itself, not followed if it is a link, in *st.
  static bool PathHolds(int dir_fd, const std::string& rel, const std::vector<FileState>* want,
                        struct stat* st, std::vector<FileState>* seen = nullptr) {
    std::size_t depth = 0;
    for (std::size_t slash = rel.find('/'); slash != std::string::npos;
         slash = rel.find('/', slash + 1), ++depth) {
      struct stat d {};
      if (::fstatat(dir_fd, rel.substr(0, slash).c_str(), &d, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(d.st_mode)) {
        return false;
      }
      if (seen) seen->push_back(StateOf(d));
      if (want && (depth >= want->size() || (*want)[depth] != StateOf(d))) return false;
    }
    if (want && depth != want->size()) return false;
    return ::fstatat(dir_fd, rel.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  const std::string root_;
  const std::int64_t settle_ns_;
  std::mutex mu_;
  std::shared_ptr<const TreeDir> dir_;
  std::unordered_map<std::string, std::shared_ptr<const CachedFile>> files_;
  std::size_t bytes_ = 0;
};

// One request's view of the web tree: the tree's directory, every name opened beneath it, so
// that no "..", absolute link or link leading out of the tree can be followed; small files come
// from the cache while they are unchanged.
class Tree {
 public:
  explicit Tree(TreeCache& cache) : cache_(cache), dir_(cache.Dir(&err_)) {}
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Opens a rooted, cleaned name of the tree.
  std::pair<File, OpenError> Open(const std::string& name) const {
    if (!dir_) return {File(), err_};
    if (name == "/") return {File::Borrowed(dir_->fd.get(), dir_->st, "/"), OpenError::kNone};
    const std::string rel = name.substr(1);
    if (auto kept = cache_.Find(dir_, rel)) {
      return {File(std::move(kept), BaseName(name)), OpenError::kNone};
    }
    auto opened = OpenBeneath(dir_->fd.get(), rel, name, cache_.root());
    if (opened.second == OpenError::kNone) {
      if (auto kept = cache_.Keep(dir_, rel, opened.first)) opened.first.UseCached(kept);
    }
    return opened;
  }
  // Opens a file of a directory that was opened from this tree.
  std::pair<File, OpenError> OpenIn(const File& dir, const std::string& leaf,
                                    const std::string& name) const {
    if (dir.fd() == dir_->fd.get()) return Open(name);  // the tree's own directory
    return OpenBeneath(dir.fd(), leaf, name, cache_.root());
  }

 private:
  TreeCache& cache_;
  OpenError err_ = OpenError::kNone;
  std::shared_ptr<const TreeDir> dir_;
};

// The web tree's Open: a name missing from the tree gives the tree's index page.
std::pair<File, OpenError> DirOpen(const Tree& tree, const std::string& name) {
  std::string clean = CleanSlashPath("/" + name);
  auto opened = tree.Open(clean);
  if (opened.second == OpenError::kNotExist) return tree.Open("/index.html");
  return opened;
}

void LocalRedirect(ResponseWriter& w, const Request& r, std::string new_path) {
  if (!r.raw_query.empty()) new_path += "?" + r.raw_query;
  w.header().Set("Location", new_path);
  w.WriteHeader(301);
}

// No descriptor for the file: answered as the listener's own refusals are, the client may try
// again in a second; the connection closes, which frees its descriptor too.
void RefuseNoDescriptor(ResponseWriter& w) {
  w.header().Set("Retry-After", "1");
  w.header().Set("Connection", "close");
  Error(w, "503 Service Unavailable", 503);
}

bool NoDescriptorLeft(int e) { return e == EMFILE || e == ENFILE; }

void ServeOpenError(ResponseWriter& w, OpenError e) {
  switch (e) {
    case OpenError::kNoDescriptor:
      RefuseNoDescriptor(w);
      return;
    case OpenError::kNotExist:
      Error(w, "404 page not found", 404);
      return;
    case OpenError::kPermission:
      Error(w, "403 Forbidden", 403);
      return;
    default:
      Error(w, "500 Internal Server Error", 500);
      return;
  }
}

// An HTTP-date in any of its three forms: IMF-fixdate, the obsolete RFC 850 form and asctime.
std::optional<std::time_t> ParseHttpDate(const std::string& s) {
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), format, &tm);
    if (end && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

std::string TypeByExtension(const std::string& name) {
  static const std::map<std::string, std::string> kTypes = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = name.substr(dot);
  auto it = kTypes.find(ext);
  if (it == kTypes.end()) {
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    it = kTypes.find(ext);
  }
  return it == kTypes.end() ? "" : it->second;
}

// One byte range of a "Range: bytes=..." header. A header in another range unit, or with
// several ranges, gives kNone (the whole file is sent).
struct ByteRange {
  off_t start = 0;
  off_t length = 0;
};
enum class RangeResult { kNone, kOne, kInvalid, kUnsatisfiable };

RangeResult ParseRange(std::string_view header, off_t size, ByteRange& out) {
  if (header.empty()) return RangeResult::kNone;
  const std::size_t eq = header.find('=');
  std::string_view unit = header.substr(0, eq);
  while (!unit.empty() && (unit.back() == ' ' || unit.back() == '\t')) unit.remove_suffix(1);
  if (eq == std::string_view::npos || platform::ToLower(unit) != "bytes") return RangeResult::kNone;
  std::string_view spec = header.substr(eq + 1);
  if (spec.find(',') != std::string_view::npos) return RangeResult::kNone;
  while (!spec.empty() && (spec.front() == ' ' || spec.front() == '\t')) spec.remove_prefix(1);
  while (!spec.empty() && (spec.back() == ' ' || spec.back() == '\t')) spec.remove_suffix(1);
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::kInvalid;
  auto number = [](std::string_view s, off_t& v) {
    if (s.empty() || s.size() > 18) return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    return true;
  };
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  off_t first = 0, last = 0;
  if (a.empty()) {
    if (!number(b, last)) return RangeResult::kInvalid;
    if (last == 0) return RangeResult::kUnsatisfiable;
    if (last > size) last = size;
    out = {size - last, last};
    return RangeResult::kOne;
  }
  if (!number(a, first)) return RangeResult::kInvalid;
  if (first >= size) return RangeResult::kUnsatisfiable;
  if (b.empty()) {
    out = {first, size - first};
    return RangeResult::kOne;
  }
  if (!number(b, last) || last < first) return RangeResult::kInvalid;
  if (last >= size) last = size - 1;
  out = {first, last - first + 1};
  return RangeResult::kOne;
}

// The outcome of one precondition: absent (or to be ignored), met, or failed.
enum class Cond { kNone, kTrue, kFalse };

// Whether an entity-tag list ("*" or quoted tags, weak or strong) holds "*".
bool ListHasStar(std::string_view list) {
  std::size_t i = 0;
  while (i < list.size()) {
    char c = list[i];
    if (c == ' ' || c == '\t' || c == ',') {
      ++i;
    } else if (c == '*') {
      return true;
    } else {
      if (list.substr(i).starts_with("W/")) i += 2;
      if (i >= list.size() || list[i] != '"') return false;  // not a list any more
      std::size_t close = list.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      i = close + 1;
    }
  }
  return false;
}

bool IsSafeForRevalidation(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// The files carry no entity tags, so only "*" (any current representation) can match.
Cond CheckIfMatch(const Request& r) {
  if (!r.header.Has("If-Match")) return Cond::kNone;
  return ListHasStar(r.header.Get("If-Match")) ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfNoneMatch(const Request& r) {
  if (!r.header.Has("If-None-Match")) return Cond::kNone;
  return ListHasStar(r.header.Get("If-None-Match")) ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfUnmodifiedSince(const Request& r, std::time_t mtime) {
  std::string v = r.header.Get("If-Unmodified-Since");
  if (v.empty() || mtime <= 0) return Cond::kNone;
  auto t = ParseHttpDate(v);
  if (!t) return Cond::kNone;
  return mtime <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfModifiedSince(const Request& r, std::time_t mtime) {
  if (!IsSafeForRevalidation(r)) return Cond::kNone;
  std::string v = r.header.Get("If-Modified-Since");
  if (v.empty() || mtime <= 0) return Cond::kNone;
  auto t = ParseHttpDate(v);
  if (!t) return Cond::kNone;
  return mtime <= *t ? Cond::kFalse : Cond::kTrue;
}

// If-Range holds when its validator is the file's own: an entity tag never is, and a date
// only when it is the file's modification time exactly.
bool IfRangeHolds(const Request& r, std::time_t mtime) {
  std::string v = r.header.Get("If-Range");
  if (v.empty()) return true;
  if (v.starts_with("\"") || v.starts_with("W/")) return false;
  auto t = ParseHttpDate(v);
  return t && mtime > 0 && *t == mtime;
}

bool NotModified(const Request& r, std::time_t mtime) {
  return CheckIfNoneMatch(r) == Cond::kNone && CheckIfModifiedSince(r, mtime) == Cond::kFalse;
}

void WriteNotModified(ResponseWriter& w) {
  w.header().Del("Content-Type");
  w.header().Del("Content-Length");
  w.header().Del("Content-Encoding");
  w.WriteHeader(304);
}

void SetLastModified(ResponseWriter& w, std::time_t mtime) {
  if (mtime > 0) {
    w.header().Set("Last-Modified", HttpDate(std::chrono::system_clock::from_time_t(mtime)));
  }
}

void ServeContent(ResponseWriter& w, const Request& r, const File& f) {
  const CachedFile* cached = f.cached();
  if (!cached) {
    SetLastModified(w, f.mtime());
  } else if (!cached->last_modified.empty()) {
    w.header().Set("Last-Modified", cached->last_modified);
  }
  // The preconditions in their order of evaluation: If-Match, else If-Unmodified-Since; then
  // If-None-Match, else If-Modified-Since; then If-Range for a range request.
  Cond cond = CheckIfMatch(r);
  if (cond == Cond::kNone) cond = CheckIfUnmodifiedSince(r, f.mtime());
  if (cond == Cond::kFalse) {
    w.WriteHeader(412);
    return;
  }
  switch (CheckIfNoneMatch(r)) {
    case Cond::kFalse:
      if (IsSafeForRevalidation(r)) {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return;
    case Cond::kNone:
      if (CheckIfModifiedSince(r, f.mtime()) == Cond::kFalse) {
        WriteNotModified(w);
        return;
      }
      break;
    case Cond::kTrue:
      break;
  }
  // Ranges are defined for GET alone.
  std::string range_header = r.method == "GET" ? r.header.Get("Range") : std::string();
  if (!range_header.empty() && !IfRangeHolds(r, f.mtime())) range_header.clear();
  const off_t size = f.size();
  std::string type = cached ? cached->type : TypeByExtension(f.name());
  std::string head;
  if (type.empty() && !cached) {
    if (!ReadFileRange(f.fd(), 0, std::min<off_t>(size, 512), head)) {
      Error(w, "500 Internal Server Error", 500);
      return;
    }
    type = DetectContentType(head);
  }
  if (!w.header().Has("Content-Type")) w.header().Set("Content-Type", type);

  ByteRange range{0, size};
  int code = 200;
  switch (ParseRange(range_header, size, range)) {
    case RangeResult::kNone:
      range = {0, size};
      break;
    case RangeResult::kOne:
      code = 206;
      w.header().Set("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                          std::to_string(range.start + range.length - 1) + "/" +
                                          std::to_string(size));
      break;
    case RangeResult::kInvalid:
      Error(w, "invalid range", 416);
      return;
    case RangeResult::kUnsatisfiable:
      w.header().Set("Content-Range", "bytes */" + std::to_string(size));
      Error(w, "invalid range: failed to overlap", 416);
      return;
  }
  w.header().Set("Accept-Ranges", "bytes");
  w.header().Set("Content-Length", std::to_string(range.length));
  if (r.method == "HEAD") {
    w.WriteHeader(code);
    return;
  }
  // The file's bytes are read as the connection takes them, a piece at a time, so that a
  // reply holds no more than a piece of a large file however slowly its client reads.
  if (cached) {
    w.WriteHeader(code);
    w.Write(std::string_view(cached->content)
                .substr(static_cast<size_t>(range.start), static_cast<size_t>(range.length)));
    return;
  }
  if (!w.WriteFile(code, f.fd(), range.start, range.length)) {
    if (NoDescriptorLeft(errno)) return RefuseNoDescriptor(w);
    Error(w, "500 Internal Server Error", 500);
  }
}

void DirList(ResponseWriter& w, const Request& r, const File& f) {
  if (!Descriptors::Get().Fit(1)) return RefuseNoDescriptor(w);
  platform::UniqueFd fd(::openat(f.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* d = fd ? ::fdopendir(fd.get()) : nullptr;
  if (!d) {
    if (!fd && NoDescriptorLeft(errno)) return RefuseNoDescriptor(w);
    Error(w, "Error reading directory", 500);
    return;
  }
  (void)fd.Release();  // the directory stream closes it
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      n += "/";
    }
    names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::string html =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& n : names) {
    const std::string text = platform::HtmlEscape(n);
    URL link;
    link.path = n;
    std::string href = link.String();
    if (n.find(':') != std::string::npos) href = "./" + href;
    html += "<a href=\"" + href + "\">" + text + "</a>\n";
  }
  html += "</pre>\n";
  (void)r;
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(html);
}

}  // namespace

Handler FileServer(std::string dir) {
  return [cache = std::make_shared<TreeCache>(std::move(dir))](ResponseWriter& w, Request& r) {
    std::string url = r.path;
    if (url.empty() || url.front() != '/') url = "/" + url;
    std::string name = CleanSlashPath(url);
    if (url.ends_with("/index.html")) {
      LocalRedirect(w, r, "./");
      return;
    }
    const Tree tree(*cache);
    auto [f, err] = DirOpen(tree, name);
    if (err != OpenError::kNone) {
      ServeOpenError(w, err);
      return;
    }
    if (f.is_dir()) {
      if (url.back() != '/') {
        LocalRedirect(w, r, BaseName(url) + "/");
        return;
      }
    } else if (url.back() == '/') {
      LocalRedirect(w, r, "../" + BaseName(url));
      return;
    }
    if (f.is_dir()) {
      std::string index = name;
      while (!index.empty() && index.back() == '/') index.pop_back();
      index += "/index.html";
      // Opened in the directory at hand; where it has none, the tree's own index page.
      auto [ff, ferr] = tree.OpenIn(f, "index.html", index);
      if (ferr == OpenError::kNotExist) std::tie(ff, ferr) = tree.Open("/index.html");
      if (ferr == OpenError::kNone) f = std::move(ff);
    }
    if (f.is_dir()) {
      if (NotModified(r, f.mtime())) {
        WriteNotModified(w);
        return;
      }
      SetLastModified(w, f.mtime());
      DirList(w, r, f);
      return;
    }
    ServeContent(w, r, f);
  };
}

}  // namespace rest
