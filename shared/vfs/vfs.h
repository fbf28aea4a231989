#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shared/platform/text/error.h"
#include "shared/platform/text/format.h"

// Host queries for the storage volumes a path lies on: the mount table, the storage service's
// pool volumes, the cluster service's pool resources and this server's directory-server name.
// Host files and command files are taken under the host root.
namespace vfs {

// A pool resource of the cluster configuration listing.
struct ResourceEntry {
  std::string Name;
  std::string DistinguishedName;
  std::string PoolName;

  void FmtFields(platform::FmtRecord& r) const {
    r("Name", Name);
    r("DistinguishedName", DistinguishedName);
    r("PoolName", PoolName);
  }
  friend bool operator==(const ResourceEntry&, const ResourceEntry&) = default;
};

// A pool resource of the cluster management listing.
struct ResourceToManageEntry {
  std::string Name;
  std::string State;
  std::string Location;
  std::string Incarnation;
  std::string UpSince;

  void FmtFields(platform::FmtRecord& r) const {
    r("Name", Name);
    r("State", State);
    r("Location", Location);
    r("Incarnation", Incarnation);
    r("UpSince", UpSince);
  }
  friend bool operator==(const ResourceToManageEntry&, const ResourceToManageEntry&) = default;
};

// A pool resource to register.
struct ResourceData {
  std::string Cn;
  std::string Fdn;
  std::string Name;

  template <class V>
  void Fields(V& v) {
    v("cn", Cn);
    v("fdn", Fdn);
    v("name", Name);
  }
  void FmtFields(platform::FmtRecord& r) const {
    r("Cn", Cn);
    r("Fdn", Fdn);
    r("Name", Name);
  }
  friend bool operator==(const ResourceData&, const ResourceData&) = default;
};

// The common name and the distinguished name of a resource.
struct UniqueName {
  std::string cn;
  std::string dn;
};

// The mount point of a storage volume, given its name or a path ending in it, from the mount
// table.
platform::Result<std::string> GetMountPathFromVolumeName(std::string_view volume);

// This server's name from the directory server's configuration; empty on any failure.
std::string GetServerName();

// The value of the first relative name of a distinguished name ("cn=A,o=b" gives "A"); empty
// when the first part holds no "=". Nothing is trimmed or unescaped.
std::string GetCnFromDn(std::string_view dn);

// The pool resources of the cluster configuration, in reply order.
platform::Result<std::vector<ResourceEntry>> GetResourceList();

// The pool resources of the cluster management listing, in reply order; with runningOnly, only
// those in the state "Running". A host without the management command file is no cluster: an
// empty list and no error.
platform::Result<std::vector<ResourceToManageEntry>> GetResourcesToManageList(bool runningOnly);

// The pool of the resource whose distinguished name has the common name cn; empty when none.
std::string GetPoolNameFromResourceName(std::string_view cn);

// The volumes of a storage pool; empty on any failure.
std::vector<std::string> GetVolumeList(std::string_view pool);

// The names of the cluster resource called name.
platform::Result<UniqueName> GetUniqueNameFromResourceName(std::string_view name);

// Appends to out the pool resources this server is to register: those that are not running, or
// that run here. Returns 0 on success, -1 on failure (what was appended stays).
int GetResourcesToRegister(std::vector<ResourceData>& out, bool runningOnly);

}  // namespace vfs
