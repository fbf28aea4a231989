/*
 * Answers questions about volumes, pools and cluster resources from two text files on the host and
 * from XML replies of the management services. The text files go through LineScanner; the cluster
 * listings pass through ListingRequest, DecodeListing and PoolResources in that order.
 * GetResourcesToRegister sits on top: it takes the resources to manage, drops those running on
 * another server and looks up each remaining name in the configuration listing. Nothing is kept
 * between calls, so every question is asked anew and two listings may differ. Functions with a
 * Result pass errors up, while the lookups that return a plain string or list give an empty one.
 */
#include "shared/vfs/vfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "shared/manage/manage.h"
#include "shared/manage/xml.h"
#include "shared/platform/os/fd.h"
#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/platform/os/os.h"
#include "shared/platform/text/strings.h"
#include "shared/platform/text/utf8.h"
#include "shared/qlog/qlog.h"

namespace vfs {
namespace {

constexpr std::string_view kClusterConfigListing =
    "<clusterConfig><listClusterResources/></clusterConfig>";
constexpr std::string_view kClusterManageListing =
    "<clusterManage><listClusterResources/></clusterManage>";

platform::Err PathError(std::string_view op, const std::string& path, int errnum) {
  return platform::NewError(platform::OsErrorText(op, path, errnum));
}

// The length of the white-space rune at the start of s, or 0 when s does not start with one.
std::size_t SpaceAt(std::string_view s) {
  std::size_t size = 0;
  return !s.empty() && platform::IsSpace(platform::Utf8Decode(s, &size)) ? size : 0;
}

// The runs of text between Unicode white space.
std::vector<std::string_view> SplitFields(std::string_view s) {
  // The fields are views into s, so they are valid only while its text stays unchanged. Runs of
  // white space collapse and no empty field comes out: " a  b " gives {a, b}.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (std::size_t n = SpaceAt(s.substr(i))) {
      i += n;
      continue;
    }
    std::size_t begin = i;
    while (i < s.size() && SpaceAt(s.substr(i)) == 0) {
      // Advances by the size of the decoded rune, so that the next test for white space starts at
      // a rune boundary and not inside a multi-byte character.
      std::size_t size = 0;
      platform::Utf8Decode(s.substr(i), &size);
      i += size;
    }
    out.push_back(s.substr(begin, i - begin));
  }
  return out;
}

// Case-insensitive for ASCII letters; other bytes must be equal.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && platform::ToLower(a) == platform::ToLower(b);
}

// Unlike SplitFields this keeps empty pieces and returns at least one: "" gives {""} and "a==b"
// gives {a, "", b}. Callers rely on that when they take two or more pieces to mean that sep was
// present.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t at = s.find(sep);
    // Without a further sep, at is npos and substr takes all that is left, so the last piece needs
    // no separate step.
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Reads a file line by line with the usual limit of 64 KiB per line: lines end at "\n" (a "\r"
// before it is dropped), the last line need not end, and a longer line stops the reading with
// an error.
class LineScanner {
 public:
  // The newline itself has to lie within this many bytes, so the longest line delivered has 65535
  // bytes before its "\n"; an unfinished last line has the same limit.
  static constexpr std::size_t kMaxLine = 64 * 1024;

  LineScanner(platform::UniqueFd fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}

  // The next line; false at the end or on an error (then Err() tells which).
  bool Next(std::string& line) {
    for (;;) {
      // Taken afresh on each turn, because Fill changes buf_ and start_ and would leave an earlier
      // view dangling.
      std::string_view pending = std::string_view(buf_).substr(start_);
      std::size_t nl = pending.substr(0, kMaxLine).find('\n');
      if (nl != std::string_view::npos) {
        Take(pending.substr(0, nl), line);
        start_ += nl + 1;
        return true;
      }
      // No newline within the limit. start_ stays where it is, so a further call fails in the same
      // way instead of resuming in the middle of the long line.
      if (pending.size() >= kMaxLine) {
        err_ = platform::NewError("bufio.Scanner: token too long");
        return false;
      }
      // A failed read sets at_end_ too, so text read before the failure still goes out as a last
      // line. Err() can thus already hold an error while Next returns true; the call after that
      // returns false.
      if (at_end_) {
        if (pending.empty()) return false;
        Take(pending, line);
        start_ = buf_.size();
        return true;
      }
      Fill();
    }
  }

  const platform::Err& Err() const { return err_; }

 private:
  static void Take(std::string_view text, std::string& line) {
    // Drops one "\r" at most: "a\r\r\n" is delivered as "a\r".
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    line.assign(text);
  }

  void Fill() {
    // Discards what was already delivered before adding more. As Next calls this only with less
    // than 64 KiB pending, the buffer stays below 64 KiB plus one chunk however large the file is.
    buf_.erase(0, start_);
    start_ = 0;
    char chunk[4096];
    ssize_t n;
    // A read interrupted by a signal is not a failure and is simply repeated.
    do {
      n = ::read(fd_.get(), chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      err_ = PathError("read", path_, errno);
      at_end_ = true;
    } else if (n == 0) {
      at_end_ = true;
    } else {
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  platform::UniqueFd fd_;
  std::string path_;
  std::string buf_;
  // Offset in buf_ of the first byte not yet delivered.
  std::size_t start_ = 0;
  // Set at the end of the file and after a failed read; from then on Next works off the buffer and
  // no longer calls Fill.
  bool at_end_ = false;
  platform::Err err_;
};

platform::Result<platform::UniqueFd> OpenForReading(const std::string& path) {
  int fd;
  do {
    // Close-on-exec keeps the descriptor out of programs that this process starts.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return platform::Fail(PathError("open", path, errno));
  return platform::UniqueFd(fd);
}

platform::Result<manage::XmlDocument> DecodeListing(const std::string& reply,
                                                    std::string_view root) {
  platform::Result<manage::XmlDocument> doc = manage::DecodeXml(reply, root);
  if (!doc) {
    qlog::LogFields{qlog::kModUplAgent, qlog::kOpListVol, doc.error()}.Errorf(
        "Error in get resource list, error decoding xml response: %s", doc.error());
  }
  return doc;
}

// The pool resources of a listing: resourceInfo elements whose resourceType holds "pool".
std::vector<const manage::XmlElement*> PoolResources(const manage::XmlDocument& doc) {
  // The pointers lead into doc, so the document has to outlive the returned vector.
  std::vector<const manage::XmlElement*> out;
  for (const manage::XmlElement* list : doc.Children(doc.Root(), "listClusterResources")) {
    for (const manage::XmlElement* info : doc.Children(*list, "resourceInfo")) {
      // A case-sensitive substring search in the inner XML, so the word counts in the element's
      // text as well as in the tag of a nested element.
      if (doc.ChildInnerXml(*info, "resourceType").find("pool") != std::string::npos) {
        out.push_back(info);
      }
    }
  }
  return out;
}

platform::Result<std::string> ListingRequest(std::string_view commandFile,
                                             std::string_view listing) {
  // The command file and the listing belong together: the caller has to pass the listing whose
  // root element DecodeListing is later told to expect.
  platform::Result<std::string> reply =
      manage::DoHLMRequest(platform::HostPath(commandFile), qlog::kOpListVol, listing);
  if (!reply) {
    qlog::LogFields{qlog::kModUplAgent, qlog::kOpListVol, reply.error()}.Errorf(
        "Error in get resource list, error processing hlm request: %s", reply.error());
  }
  return reply;
}

}  // namespace

platform::Result<std::string> GetMountPathFromVolumeName(std::string_view volume) {
  // Reduces a path to its last component: " /media/VOL1/ " is trimmed, loses its final slash and
  // becomes "VOL1". An argument of only slashes or blanks leaves an empty name, which matches no
  // line because SplitFields yields no empty field, and so ends in the error below.
  std::string_view name = platform::TrimSpace(volume);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }

  platform::Result<platform::UniqueFd> fd =
      OpenForReading(platform::HostPath(platform::kMountTable));
  if (!fd) {
    return platform::Fail(platform::NewError(
        platform::Sprintf("Failed to open /etc/mtab file with error %s", fd.error())));
  }
  // A line too long for the scanner ends the table like its end would.
  LineScanner lines(std::move(*fd), platform::HostPath(platform::kMountTable));
  std::string line;
  while (lines.Next(line)) {
    std::vector<std::string_view> fields = SplitFields(line);
    // Columns of the mount table are device, mount point, file system type and options. The size
    // test has to come before the indexing, since a short line has fewer fields. The first
    // matching line wins, with the volume name compared regardless of ASCII case.
    if (fields.size() > 3 && fields[2] == "vrkvol" && EqualFold(fields[0], name)) {
      return std::string(fields[1]);
    }
  }
  return platform::Fail(
      platform::NewError(platform::Sprintf("\"%s\" is not a valid VRK volume", name)));
}

std::string GetServerName() {
  const std::string path = platform::HostPath(platform::kDirectoryServerConf);
  platform::Result<platform::UniqueFd> fd = OpenForReading(path);
  if (!fd) {
    qlog::LogFields{qlog::kModUplAgent, qlog::kOpListVol, fd.error()}.Errorf(
        "Failed to get server name, error = %s", fd.error());
    return "";
  }
  LineScanner lines(std::move(*fd), path);
  std::string line;
  while (lines.Next(line)) {
    if (line.find("server-name") == std::string::npos) continue;
    // The value is the text between the first and second "=", blanks included: "server-name = fs1"
    // gives " fs1". A line that mentions server-name without an "=" yields one piece and the
    // search goes on.
    std::vector<std::string_view> pieces = Split(line, '=');
    if (pieces.size() >= 2) return std::string(pieces[1]);
  }
  // Next returns false for the end as well as for an error. Both give an empty name, but only the
  // error is logged.
  if (lines.Err())
    qlog::LogFields{qlog::kModUplAgent, qlog::kOpListVol, lines.Err()}.Errorf(
        "Failed to get server name, error = %s", lines.Err());
  return "";
}

std::string GetCnFromDn(std::string_view dn) {
  // Takes the first component and then the part after its "=": "cn=POOL1,ou=x,o=y" becomes
  // "cn=POOL1" and then "POOL1". Without a comma, find returns npos and substr keeps the whole
  // text. The attribute's type is not looked at, and a component without "=" gives an empty
  // string.
  std::vector<std::string_view> pieces = Split(dn.substr(0, dn.find(',')), '=');
  return pieces.size() >= 2 ? std::string(pieces[1]) : std::string();
}

platform::Result<std::vector<ResourceEntry>> GetResourceList() {
  platform::Result<std::string> reply =
      ListingRequest(platform::kClusterConfigFile, kClusterConfigListing);
  if (!reply) return platform::Fail(reply.error());
  platform::Result<manage::XmlDocument> doc = DecodeListing(*reply, "clusterConfig");
  if (!doc) return platform::Fail(doc.error());
  std::vector<ResourceEntry> out;
  for (const manage::XmlElement* info : PoolResources(*doc)) {
    // Filled by position, so the order of these values has to follow the members of ResourceEntry.
    out.push_back({doc->ChildText(*info, "name"), doc->ChildText(*info, "distinguishedName"),
                   doc->ChildText(*info, "poolName")});
  }
  return out;
}

platform::Result<std::vector<ResourceToManageEntry>> GetResourcesToManageList(bool runningOnly) {
  const std::string path = platform::HostPath(platform::kClusterManageFile);
  struct stat st;
  // Only a missing file means that the host is no cluster, which counts as success with nothing to
  // manage. After another stat failure the request is still made and its outcome decides. errno is
  // looked at only once stat has failed.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    qlog::LogFields{qlog::kModUplAgent, qlog::kOpListVol}.Debugf(
        "%s not found, server doesn't appear to be a cluster environment", path);
    return std::vector<ResourceToManageEntry>{};
  }
  platform::Result<std::string> reply =
      ListingRequest(platform::kClusterManageFile, kClusterManageListing);
  if (!reply) return platform::Fail(reply.error());
  platform::Result<manage::XmlDocument> doc = DecodeListing(*reply, "clusterManage");
  if (!doc) return platform::Fail(doc.error());
  std::vector<ResourceToManageEntry> out;
  for (const manage::XmlElement* info : PoolResources(*doc)) {
    ResourceToManageEntry entry{doc->ChildText(*info, "name"), doc->ChildText(*info, "state"),
                                doc->ChildText(*info, "location"),
                                doc->ChildText(*info, "incarnation"),
                                doc->ChildText(*info, "upSince")};
    // An exact match: a state in other letter case or with extra text is dropped like one that is
    // not running.
    if (runningOnly && entry.State != "Running") continue;
    out.push_back(std::move(entry));
  }
  return out;
}

std::string GetPoolNameFromResourceName(std::string_view cn) {
  platform::Result<std::vector<ResourceEntry>> list = GetResourceList();
  // A failed listing and a name without a match both come back as "", so the caller cannot tell
  // them apart.
  if (!list) return "";
  for (const ResourceEntry& entry : *list) {
    qlog::LogFields{qlog::kModUplAgent, qlog::kOpListVol}.Debugf(
        "Resource is %s and the list has %+v", cn, entry);
    std::string resource = GetCnFromDn(entry.DistinguishedName);
    qlog::LogFields{qlog::kModUplAgent, qlog::kOpListVol}.Debugf("Comparing cn %s and resource %s",
                                                                 cn, resource);
    // Compares with the common name taken from the distinguished name, not with entry.Name, and
    // letter case counts.
    if (resource == cn) return entry.PoolName;
  }
  return "";
}

std::vector<std::string> GetVolumeList(std::string_view pool) {
  // The name is escaped so that it stays one text inside the request.
  const std::string request = "<pool><getPoolInfo><poolName>" + manage::XmlEscape(pool) +
                              "</poolName><volumes/></getPoolInfo></pool>";
  platform::Result<std::string> reply = manage::DoVRKRequest(qlog::kOpListVol, request);
  if (!reply) {
    qlog::LogFields{qlog::kModUplAgent, qlog::kOpListVol, reply.error()}.Errorf(
        "Failed to get volume list, error = %s", reply.error());
    return {};
  }
  platform::Result<manage::XmlDocument> doc = manage::DecodeXml(*reply, "pool");
  if (!doc) {
    qlog::LogFields{qlog::kModUplAgent, qlog::kOpListVol, doc.error()}.Errorf(
        "Failed to get volume list, decoding error: %v", doc.error());
    return {};
  }
  std::vector<std::string> volumes;
  for (const manage::XmlElement* info : doc->Children(doc->Root(), "getPoolInfo")) {
    for (const manage::XmlElement* list : doc->Children(*info, "volumeInfo")) {
      for (const manage::XmlElement* name : doc->Children(*list, "volumeName")) {
        // An empty volumeName is logged and left out, so the returned list holds no empty names;
        // the other volumes of the reply are still collected.
        if (name->text.empty()) {
          qlog::LogFields{qlog::kModUplAgent, qlog::kOpListVol}.Errorf(
              "No volume name found, xml resp: %s", *reply);
          continue;
        }
        volumes.push_back(name->text);
      }
    }
  }
  qlog::LogFields{qlog::kModUplAgent, qlog::kOpListVol}.Debugf("The Volume list is %v", volumes);
  return volumes;
}

platform::Result<UniqueName> GetUniqueNameFromResourceName(std::string_view name) {
  platform::Result<std::vector<ResourceEntry>> list = GetResourceList();
  if (!list) {
    qlog::LogFields{qlog::kModUplAgent, qlog::kOpListVol, list.error()}.Errorf(
        "Failed to get resource list, error = %s", list.error());
    return platform::Fail(list.error());
  }
  for (const ResourceEntry& entry : *list) {
    // Matches the resource's own name, unlike GetPoolNameFromResourceName, which goes by the
    // common name. The first match wins.
    if (entry.Name == name) {
      return UniqueName{GetCnFromDn(entry.DistinguishedName), entry.DistinguishedName};
    }
  }
  return platform::Fail(platform::NewError("Could not find resource in cluster"));
}

// Appends to out without clearing it and returns 0, or -1 on failure. After -1, out may already
// hold the entries added before the failing one, so a caller should not take it as unchanged.
int GetResourcesToRegister(std::vector<ResourceData>& out, bool runningOnly) {
  platform::Result<std::vector<ResourceToManageEntry>> list = GetResourcesToManageList(runningOnly);
  if (!list) {
    qlog::LogFields{qlog::kModUplAgent, qlog::kOpListVol, list.error()}.Errorf(
        "Failed to get resource list, error = %s", list.error());
    return -1;
  }
  const std::string server = GetServerName();
  qlog::LogFields{qlog::kModUplAgent, qlog::kOpListVol}.Infof(
      "Resources to manage = %+v and server is %s", *list, server);
  for (const ResourceToManageEntry& entry : *list) {
    // Skips only what is running on another server. With server "A", a Running resource at "B" is
    // left out, while one in another state at "B" is kept, provided runningOnly has not filtered
    // it out before. If GetServerName gave "", every running resource with a location is skipped.
    if (entry.State == "Running" && entry.Location != server) continue;
    // Asks for the complete configuration listing again for each entry, so the number of requests
    // grows with the number of resources kept.
    platform::Result<UniqueName> names = GetUniqueNameFromResourceName(entry.Name);
    if (!names) {
      qlog::LogFields{qlog::kModUplAgent, qlog::kOpListVol, names.error()}.Errorf(
          "Failed to get resource list, error = %s", names.error());
      // One resource without a counterpart in the configuration listing ends the whole call; the
      // entries after it are not tried.
      return -1;
    }
    out.push_back({names->cn, names->dn, entry.Name});
  }
  qlog::LogFields{qlog::kModUplAgent, qlog::kOpListVol}.Infof("Resources to register = %+v", out);
  return 0;
}

}  // namespace vfs
