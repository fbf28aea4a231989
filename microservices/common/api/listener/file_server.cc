#include "microservices/common/api/listener/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "microservices/common/api/listener/error_reply.h"
#include "microservices/common/api/listener/reply.h"
#include "microservices/common/api/listener/sniff.h"
#include "microservices/common/api/listener/url.h"
#include "shared/platform/os/fd.h"
#include "shared/platform/text/strings.h"

namespace rest {
namespace {

enum class OpenError { kNone, kNotExist, kPermission, kOther };

class File {
 public:
  File() = default;
  File(platform::UniqueFd fd, struct stat st, std::string name)
      : fd_(std::move(fd)), st_(st), name_(std::move(name)) {}
  int fd() const { return fd_.get(); }
  bool is_dir() const { return S_ISDIR(st_.st_mode); }
  off_t size() const { return st_.st_size; }
  std::time_t mtime() const { return st_.st_mtim.tv_sec; }
  // The opened name's last element; it gives the content type.
  const std::string& name() const { return name_; }

 private:
  platform::UniqueFd fd_;
  struct stat st_ {};
  std::string name_;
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

// One request's view of the web tree: the tree's directory opened once, every name opened
// beneath it, so that no "..", absolute link or link leading out of the tree can be followed.
class Tree {
 public:
  explicit Tree(std::string root)
      : root_(std::move(root)), fd_(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    err_ = fd_ ? OpenError::kNone : FromErrno(errno);
  }

  // Opens a rooted, cleaned name of the tree.
  std::pair<File, OpenError> Open(const std::string& name) const {
    if (!fd_) return {File(), err_};
    // The tree's directory, already open.
    if (name == "/") return Adopt(platform::UniqueFd(::dup(fd_.get())), "/");
    return OpenAt(fd_.get(), name.substr(1), name);
  }
  // Opens a file of a directory that was opened from this tree.
  std::pair<File, OpenError> OpenIn(const File& dir, const std::string& leaf,
                                    const std::string& name) const {
    return OpenAt(dir.fd(), leaf, name);
  }

 private:
  std::pair<File, OpenError> OpenAt(int dir_fd, const std::string& rel,
                                    const std::string& name) const {
    if (rel.find('\0') != std::string::npos) return {File(), OpenError::kOther};
    struct open_how how {};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    platform::UniqueFd fd(
        static_cast<int>(::syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof how)));
    if (!fd && errno == ENOSYS) {
      fd.Reset(::openat(dir_fd, rel.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
      if (fd && !InsideRoot(fd.get(), root_)) {
        fd.Reset();
        errno = EXDEV;
      }
    }
    return Adopt(std::move(fd), name);
  }
  static std::pair<File, OpenError> Adopt(platform::UniqueFd fd, const std::string& name) {
    if (!fd) return {File(), FromErrno(errno)};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
      return {File(), OpenError::kPermission};
    }
    return {File(std::move(fd), st, BaseName(name)), OpenError::kNone};
  }

  std::string root_;
  platform::UniqueFd fd_;
  OpenError err_ = OpenError::kNone;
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

void ServeOpenError(ResponseWriter& w, OpenError e) {
  switch (e) {
    case OpenError::kNotExist: Error(w, "404 page not found", 404); return;
    case OpenError::kPermission: Error(w, "403 Forbidden", 403); return;
    default: Error(w, "500 Internal Server Error", 500); return;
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

bool ReadAt(int fd, off_t offset, size_t n, std::string& out) {
  out.resize(n);
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, out.data() + done, n - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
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
  SetLastModified(w, f.mtime());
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
  std::string type = TypeByExtension(f.name());
  std::string head;
  if (type.empty()) {
    if (!ReadAt(f.fd(), 0, static_cast<size_t>(std::min<off_t>(size, 512)), head)) {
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
  if (!w.WriteFile(code, f.fd(), range.start, range.length)) {
    Error(w, "500 Internal Server Error", 500);
  }
}

void DirList(ResponseWriter& w, const Request& r, const File& f) {
  platform::UniqueFd fd(::openat(f.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* d = fd ? ::fdopendir(fd.get()) : nullptr;
  if (!d) {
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
  std::string html = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& n : names) {
    std::string text;
    for (char c : n) {
      switch (c) {
        case '<': text += "&lt;"; break;
        case '>': text += "&gt;"; break;
        case '&': text += "&amp;"; break;
        case '"': text += "&#34;"; break;
        case '\'': text += "&#39;"; break;
        default: text.push_back(c);
      }
    }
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
  return [dir = std::move(dir)](ResponseWriter& w, Request& r) {
    std::string url = r.path;
    if (url.empty() || url.front() != '/') url = "/" + url;
    std::string name = CleanSlashPath(url);
    if (url.ends_with("/index.html")) {
      LocalRedirect(w, r, "./");
      return;
    }
    const Tree tree(dir);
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
