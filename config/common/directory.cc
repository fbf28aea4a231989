/*
 * Finds out which directory server a request means, connects to it with a chosen CA file, and
 * reads one attribute from one entry. ResolveDirectory has to come before DialDirectory, which
 * uses the target as given and fills in no defaults.
 */
#include "config/common/directory.h"

#include "microservices/auth/api/arest/arest.h"
#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/platform/os/os.h"
#include "shared/qldap/conn.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/qzk.h"

namespace common {
namespace {

using platform::Fail;

// Applied to the base entry alone, so an entry of another class gives an empty result, not an
// error.
constexpr std::string_view kContextFilter =
    "(|(objectClass=Organization)(objectClass=OrganizationalUnit)(objectClass=RDXServer))";

}  // namespace

DirectoryTarget ResolveDirectory(std::string_view host, std::string_view ca_file) {
  DirectoryTarget target{std::string(host), std::string(ca_file)};
  if (target.host.empty()) {
    auto stored = qzk::GetConfigParam("ldaphost");
    if (stored) target.host = std::move(*stored);
  }
  if (target.ca_file.empty()) target.ca_file = platform::HostPath(platform::kCAFile);
  return target;
}

platform::Result<std::shared_ptr<qldap::Conn>> DialDirectory(const DirectoryTarget& target) {
  // Read again for each connection, so a replaced CA file takes effect at the next dial without a
  // restart.
  auto ca = platform::ReadSmallFile(target.ca_file, kMaxCAFileBytes);
  if (!ca) {
    qlog::LogFields{qlog::kModAuth, qlog::kOpModify, ca.error()}.Errorf(
        "Failed to read CA certificate %s, err : %v", target.ca_file, ca.error());
    return Fail(ca.error());
  }
  // The same host text serves as the address and goes into the dial options, so both must come
  // from one target.
  auto conn = qldap::Dial(target.host,
                          arest::DirectoryDialOptions(qldap::TrustPool::FromPEM(*ca), target.host));
  if (!conn) {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpExecute, conn.error()}.Errorf(
        "Failed to contact the specified server :%v", conn.error());
    return Fail(conn.error());
  }
  return conn;
}

platform::Result<std::optional<std::string>> SearchForQELConfigAttrInLdap(
    std::string_view host, std::string_view ca_file, std::string_view context) {
  auto conn = DialDirectory(ResolveDirectory(host, ca_file));
  if (!conn) return Fail(conn.error());
  // No bind: the attribute is public.
  auto entries =
      (*conn)->SearchBase(context, kContextFilter, {std::string(arest::kQelHostAttribute)});
  (*conn)->Close();
  // The connection is already closed by now, so a failed search does not leave it open.
  if (!entries) return Fail(entries.error());
  for (const qldap::Entry& entry : *entries) {
    const qldap::Attribute* attr = entry.Find(arest::kQelHostAttribute);
    // An attribute without values is passed over, which keeps front() off an empty list.
    if (attr && !attr->values.empty()) return attr->values.front();
  }
  // Finding nothing is a success with no value, so callers must test the result and then the
  // optional.
  return std::nullopt;
}

}  // namespace common
