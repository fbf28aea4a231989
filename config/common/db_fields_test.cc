#include "config/common/db_fields.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/common/checks.h"
#include "config/common/configure.h"
#include "config/common/keys_db.h"
#include "shared/platform/json/json.h"

namespace common {
namespace {

// The keys of a record as it is written, in order.
template <class T>
std::vector<std::string> Keys() {
  auto parsed = platform::JsonParse(platform::JsonEncode(T{}));
  std::vector<std::string> keys;
  if (!parsed) return keys;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) keys.push_back(it.key());
  return keys;
}

// The request bodies that share the database fields keep the keys and the order that clients
// send, and a body's database values land in the record's own fields.
TEST(DbFields, RequestBodiesKeepTheirKeys) {
  const std::vector<std::string> db = {"db_user",      "db_pass",      "db_uri",
                                       "db_secure",    "db_client_ca", "db_client_cert",
                                       "db_client_key"};
  auto with_db = [&](std::vector<std::string> before, std::vector<std::string> after) {
    before.insert(before.end(), db.begin(), db.end());
    before.insert(before.end(), after.begin(), after.end());
    return before;
  };
  EXPECT_EQ(Keys<ValidateDependencyRequest>(),
            with_db({"zk_uri", "kafka_uri", "kafka_secure_mode", "os_uri", "os_secure_mode"},
                    {"qelservercert", "qelserverkey", "qelcacert"}));
  EXPECT_EQ(Keys<UpdateAllRequest>(),
            with_db({"kafka_uri", "kafka_secure_mode", "os_uri", "os_secure_mode"},
                    {"zk_uri", "ldap_admin_dn", "ldap_host", "ldap_pass", "ldap_server_ctx",
                     "cluster_enabled", "qelservercert", "qelserverkey", "qelcacert",
                     "db_conn_string", "gatewayserver", "domain_names", "host_address"}));
  EXPECT_EQ(Keys<DbUpdateRequest>(), with_db({}, {"zkUri"}));

  DbUpdateRequest req;
  ASSERT_EQ(
      platform::JsonDecode(R"({"DB_URI":"db1:3306","db_client_key":"/k","zkUri":"zk1"})", req),
      nullptr);
  EXPECT_EQ(req.DbUri, "db1:3306");
  EXPECT_EQ(req.DbClientKey, "/k");
  EXPECT_EQ(req.ZkUri, "zk1");
}

}  // namespace
}  // namespace common
