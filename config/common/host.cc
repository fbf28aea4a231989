/*
 * Handles prefix paths and interface addresses, two jobs that share no state. A prefix path is
 * normalised and then either handed to a script or recorded in the media-volume lists with a
 * server name, which on a cluster node comes from searching the mounts of the pool resources.
 * Addresses are read into one 16-byte form for both families, and the text and filter functions
 * work on that form, so they can be tested without a real interface.
 */
#include "config/common/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/common/request_values.h"
#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/platform/os/os.h"
#include "shared/platform/os/run.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/qzk.h"
#include "shared/vfs/vfs.h"
#include "shared/vxterr/error.h"

namespace common {
namespace {

using platform::Err;

// The volume's mount point is the path or lies above it ("/a/vol1" holds "/a/vol1/x", not
// "/a/vol10").
bool MountHolds(std::string_view mount, std::string_view path) {
  if (path == mount) return true;
  std::string dir(mount);
  // A mount of "/" already ends in a slash; adding another would give "//", which an ordinary path
  // such as "/a" does not begin with.
  if (!dir.ends_with('/')) dir.push_back('/');
  return path.starts_with(dir);
}

// Ten zero bytes and then ff ff mark the mapped form; the four IPv4 bytes follow at 12 to 15.
bool IsMappedIPv4(const std::array<std::uint8_t, 16>& ip) {
  for (int i = 0; i < 10; ++i)
    if (ip[i] != 0) return false;
  return ip[10] == 0xff && ip[11] == 0xff;
}

bool IsLoopback(const std::array<std::uint8_t, 16>& ip) {
  if (IsMappedIPv4(ip)) return ip[12] == 127;
  for (int i = 0; i < 15; ++i)
    if (ip[i] != 0) return false;
  return ip[15] == 1;
}

}  // namespace

std::string NormalisePrefixPath(std::string_view path) {
  // The input "//" becomes "/", which UpdatePrefixPathInZK then treats as the root, without a
  // server name.
  if (!path.empty() && path != "/" && path.ends_with('/')) path.remove_suffix(1);
  return std::string(path);
}

Err UpdatePrefixPath(const InPrePath& in) {
  // The path is an argument of its own of the script.
  if (Err err = CheckRequestValues(ValueRule::kPlainArgument, {{"prefixpath", in.Prefixpath}})) {
    return err;
  }
  // Tests the path as it was given, before the final slash is dropped for the script.
  if (Err err = platform::Stat(in.Prefixpath)) {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpInit, err}.Errorf(
        "Provided path not valid - path: %s iscluster: %v, err: %v\n", in.Prefixpath, in.IsCluster,
        err);
    return err;
  }
  platform::RunResult run = platform::RunProgram(
      {.args = {std::string(platform::kPrefixPathShell),
                platform::HostPath(platform::kPrefixPathScript), NormalisePrefixPath(in.Prefixpath),
                in.IsScale ? "true" : "false"}});
  // The run error alone decides; text on standard error from a successful run is ignored.
  if (run.error) {
    Err err = vxterr::New(vxterr::ErrInternalError, run.err, run.error);
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpInit, err}.Error(
        "Error while copying config file to prefix path");
    return err;
  }
  return nullptr;
}

bool IsClusterNode() {
  // Any error from the test, not just a missing file, makes the host count as standalone.
  return platform::Stat(platform::HostPath(platform::kClusterManageFile)) == nullptr;
}

Err UpdatePrefixPathInZK(const inzk::InPrePath& in) {
  const std::string path = NormalisePrefixPath(in.Prefixpath);
  std::string server;
  if (path != "/") {
    if (!IsClusterNode()) {
      qlog::LogFields{qlog::kModQelConfig, qlog::kOpInit}.Debug(
          "Getting server name for server as a stand alone");
      server = vfs::GetServerName();
    } else {
      qlog::LogFields{qlog::kModQelConfig, qlog::kOpInit}.Debug(
          "Getting server name for server as a cluster res");
      ClusterServer found = GetServerNameCluster(path);
      if (found.err)
        qlog::LogFields{qlog::kModQelConfig, qlog::kOpInit, found.err}.Error(
            "Error while getting the server name  ", found.err);
      // Also runs after a failed lookup, since a resource matched before the failure may have set
      // the name; otherwise the name is empty.
      server = std::move(found.cn);
    }
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpInit}.Debugf("Server name from prefix path %s ",
                                                               server);
  }
  if (Err err = qzk::SetMediaVolume(path, server)) {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpInit, err}.Error(
        "Error while adding media volname to zk ", err);
    return err;
  }
  qlog::LogFields{qlog::kModQelConfig, qlog::kOpInit}.Debugf("Server name from prefix path %s ",
                                                             server);
  return nullptr;
}

ClusterServer GetServerNameCluster(std::string_view path) {
  std::vector<vfs::ResourceData> resources;
  // A non-zero result is logged and the search goes on with whatever the list holds; an empty list
  // gives an empty answer without an error.
  if (vfs::GetResourcesToRegister(resources, true) != 0) {
    qlog::LogFields{qlog::kModUplAgent, qlog::kOpJobRun}.Infof(
        "No cluster resources found to register\n");
  }
  ClusterServer found;
  for (const vfs::ResourceData& resource : resources) {
    const std::string pool = vfs::GetPoolNameFromResourceName(resource.Cn);
    for (const std::string& volume : vfs::GetVolumeList(pool)) {
      platform::Result<std::string> mount = vfs::GetMountPathFromVolumeName(volume);
      if (!mount) {
        // Fields set by an earlier match stay filled beside the error, so a caller can use both.
        found.err = mount.error();
        return found;
      }
      if (MountHolds(*mount, path)) {
        found.cn = resource.Cn;
        found.pool = pool;
        found.mount = *mount;
        // Leaves the volume loop but not the resource loop, so a later resource can overwrite this
        // match. For "/a/vol1/x", a first resource mounted at "/a/vol1" loses to a second one at
        // "/a", although its mount is longer.
        break;
      }
    }
  }
  return found;
}

platform::Result<std::vector<InterfaceAddr>> InterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return platform::Fail(
        platform::NewError("route ip+net: netlinkrib: " + platform::ErrnoText(errno)));
  }
  std::vector<InterfaceAddr> out;
  // Names and address bytes are copied out of the list, so it can be freed once the loop ends.
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // The system may list an interface without an address, and reading its family would
    // dereference null.
    if (a->ifa_addr == nullptr) continue;
    InterfaceAddr addr;
    addr.name = a->ifa_name ? a->ifa_name : "";
    addr.has_prefix = a->ifa_netmask != nullptr;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      // The array starts as zeros, so setting these two bytes completes the mapped prefix. The
      // address is in network byte order, so a plain copy puts a.b.c.d in bytes 12 to 15.
      addr.ip[10] = addr.ip[11] = 0xff;
      std::memcpy(addr.ip.data() + 12, &in4->sin_addr, 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      std::memcpy(addr.ip.data(), &in6->sin6_addr, 16);
    } else {
      continue;  // link-layer entries
    }
    out.push_back(std::move(addr));
  }
  ::freeifaddrs(list);
  return out;
}

std::string IPText(const std::array<std::uint8_t, 16>& ip) {
  if (IsMappedIPv4(ip)) {
    return std::to_string(ip[12]) + "." + std::to_string(ip[13]) + "." + std::to_string(ip[14]) +
           "." + std::to_string(ip[15]);
  }
  // The first longest run of zero groups, when it has two or more.
  int best = -1, best_len = 0;
  // Walks the eight 16-bit groups and jumps over each zero run in one step. For
  // 2001:db8:0:0:1:0:0:1 the runs start at groups 2 and 5, both of length 2.
  for (int i = 0; i < 8;) {
    if (ip[2 * i] != 0 || ip[2 * i + 1] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && ip[2 * j] == 0 && ip[2 * j + 1] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs, so group 2 wins in that example.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop adds one more, which lands on the first group after the run.
      i += best_len - 1;
      continue;
    }
    // After "::" no separator is due, so the example continues as 2001:db8::1:0:0:1.
    if (!out.empty() && !out.ends_with(':')) out.push_back(':');
    // A group has at most four hexadecimal digits and a terminator, so eight bytes suffice.
    char group[8];
    std::snprintf(group, sizeof group, "%x",
                  static_cast<unsigned>((ip[2 * i] << 8) | ip[2 * i + 1]));
    out += group;
  }
  return out;
}

std::string LocalIPv4(const std::vector<InterfaceAddr>& addrs) {
  std::string ip;
  for (const InterfaceAddr& a : addrs) {
    if (a.name == "eth0" && a.has_prefix && !IsLoopback(a.ip) && IsMappedIPv4(a.ip)) {
      // There is no break, so a later match replaces an earlier one.
      ip = IPText(a.ip);
    }
  }
  return ip;
}

std::vector<HostIp> HostIPs(const std::vector<InterfaceAddr>& addrs) {
  std::vector<HostIp> out;
  for (const InterfaceAddr& a : addrs) {
    std::string text = IPText(a.ip);
    // The test is on the text, so the IPv6 address 127::1 is dropped as well, while ::1 is kept.
    if (text.starts_with("127")) continue;
    out.push_back({"0", std::move(text)});
  }
  return out;
}

}  // namespace common
