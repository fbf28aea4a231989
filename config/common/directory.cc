#include "config/common/directory.h"

#include "config/common/login.h"
#include "microservices/auth/api/arest/arest.h"
#include "shared/platform/hostpath.h"
#include "shared/platform/os.h"
#include "shared/qldap/conn.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/qzk.h"

namespace common {
namespace {

using platform::Fail;

constexpr std::string_view kContextFilter =
    "(|(objectClass=Organization)(objectClass=OrganizationalUnit)(objectClass=RDXServer))";

}  // namespace

platform::Result<std::optional<std::string>> SearchForQELConfigAttrInLdap(
    std::string_view host_in, std::string_view ca_in, std::string_view context) {
  std::string host(host_in);
  if (host.empty()) {
    auto stored = qzk::GetConfigParam("ldaphost");
    if (stored) host = *stored;
  }
  const std::string ca_file =
      ca_in.empty() ? platform::HostPath(kDefaultCAFile) : std::string(ca_in);
  auto ca = platform::ReadFile(ca_file);
  if (!ca) {
    qlog::LogFields{std::string(qlog::kModAuth), std::string(qlog::kOpModify), ca.error()}.Errorf(
        "Failed to read CA certificate %s, err : %v", ca_file, ca.error());
    return Fail(ca.error());
  }
  auto conn = qldap::Dial(host, arest::DirectoryDialOptions(qldap::TrustPool::FromPEM(*ca), host));
  if (!conn) {
    qlog::LogFields{std::string(qlog::kModQelConfig), std::string(qlog::kOpExecute), conn.error()}
        .Errorf("Failed to contact the specified server :%v", conn.error());
    return Fail(conn.error());
  }
  // No bind: the attribute is public.
  auto entries =
      (*conn)->SearchBase(context, kContextFilter, {std::string(arest::kQelHostAttribute)});
  (*conn)->Close();
  if (!entries) return Fail(entries.error());
  for (const qldap::Entry& entry : *entries) {
    const qldap::Attribute* attr = entry.Find(arest::kQelHostAttribute);
    if (attr && !attr->values.empty()) return attr->values.front();
  }
  return std::nullopt;
}

}  // namespace common
