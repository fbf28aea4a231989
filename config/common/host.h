#pragma once

// Prefix paths and small host queries: copying the product's configuration files to a prefix
// path, recording a prefix path with the server that holds it in the media-volume lists, the
// host's interface addresses and a path test.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/platform/text/error.h"

namespace common {

// The copy request of "updateprefixpath".
struct InPrePath {
  std::string Prefixpath;
  bool IsCluster = false;  // only logged
  bool IsScale = false;
  template <class V>
  void Fields(V& v) {
    v("prefixpath", Prefixpath);
    v("iscluster", IsCluster);
    v("isscale", IsScale);
  }
};

namespace inzk {
// The registration request of "updateprefixpathinzk". The cluster mode is decided on the host;
// the flag is accepted and not used.
struct InPrePath {
  std::string Prefixpath;
  bool IsCluster = false;
  template <class V>
  void Fields(V& v) {
    v("prefixpath", Prefixpath);
    v("iscluster", IsCluster);
  }
};
}  // namespace inzk

// The request of "doespathexist".
struct FsPath {
  std::string IsPath;
  template <class V>
  void Fields(V& v) {
    v("isPath", IsPath);
  }
};

// One entry of the "ips" reply.
struct HostIp {
  std::string Device;
  std::string IPaddress;
  template <class V>
  void Fields(V& v) {
    v("device", Device);
    v("ipaddress", IPaddress);
  }
  friend bool operator==(const HostIp&, const HostIp&) = default;
};

// A prefix path as it is passed on and recorded: one final "/" removed, except from "" and "/".
std::string NormalisePrefixPath(std::string_view path);

// Tests that the prefix path exists, then runs the prefix-path script through the shell with
// the normalised path and "true" or "false" (IsScale). A path that begins with "-", holds NUL,
// CR or LF or is longer than 4,096 bytes is "ErrInvalidInput", nothing examined or run. Fails
// with the existence test's error
// (the script does not run), or with "ErrInternalError" whose message is the script's standard
// error and whose cause is the run error.
platform::Err UpdatePrefixPath(const InPrePath& in);

// This host is a node of a cluster: the cluster service's management command file exists.
bool IsClusterNode();

// Appends the normalised prefix path and the server holding it to the media-volume lists. The
// server name is empty for "/", this server's directory-server name on a standalone host, and
// the common name of the cluster resource holding the path on a cluster node (a failing lookup
// is logged and what it found is used). Fails only when the append fails.
platform::Err UpdatePrefixPathInZK(const inzk::InPrePath& in);

// The cluster pool resource whose volume holds a path.
struct ClusterServer {
  std::string cn;     // the resource's common name
  std::string pool;   // its pool
  std::string mount;  // the mount point of the matching volume
  platform::Err err;  // a failed mount-point lookup, which ended the search
};

// Searches the pool resources this server registers (running ones) for a volume whose mount
// point is the path or lies above it; a later matching resource wins over an earlier one. A
// volume whose mount point cannot be found ends the search with that error and what was found
// before it.
ClusterServer GetServerNameCluster(std::string_view path);

// A network address of an interface, as the host lists it.
struct InterfaceAddr {
  std::string name;  // the interface
  // IPv6 form; an IPv4 address is held in its IPv4-mapped form (::ffff:a.b.c.d).
  std::array<std::uint8_t, 16> ip{};
  bool has_prefix = false;  // it came with a network mask
};

// Every address of every interface of the host, in the host's listing order (the IPv4 ones
// before the IPv6 ones). Fails with the text of the failing system call.
platform::Result<std::vector<InterfaceAddr>> InterfaceAddrs();

// The text of an address: dotted decimal for IPv4 (also in its IPv4-mapped form), else the
// usual IPv6 text (lower-case hexadecimal, the first longest run of two or more zero groups
// written as "::").
std::string IPText(const std::array<std::uint8_t, 16>& ip);

// The last IPv4 address with a prefix that is not a loopback address on the interface eth0;
// empty when there is none.
std::string LocalIPv4(const std::vector<InterfaceAddr>& addrs);

// Every address whose text does not begin with "127", in listing order, each with the device
// "0".
std::vector<HostIp> HostIPs(const std::vector<InterfaceAddr>& addrs);

}  // namespace common
