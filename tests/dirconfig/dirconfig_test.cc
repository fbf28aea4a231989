// The directory configuration and the certificate installation against real servers: slapd for
// the directory (read back with ldapsearch), a TLS ZooKeeper for the agent records, the
// data-scale node and the parameters (read back with kazoo), MariaDB for the stored
// configuration (read back with the mariadb client), openssl for the re-wrapped key.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "config/common/certs.h"
#include "config/common/directory.h"
#include "config/common/login.h"
#include "config/common/testing.h"
#include "microservices/auth/adb/adb.h"
#include "microservices/auth/api/arest/arest.h"
#include "microservices/auth/api/arest/testing.h"
#include "microservices/common/crypt/crypt.h"
#include "microservices/common/crypt/testing.h"
#include "microservices/common/db/sqldb/testing.h"
#include "shared/platform/json/json.h"
#include "shared/platform/os/env.h"
#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/qzk/qzk.h"
#include "shared/vxterr/error.h"
#include "tests/fixtures/files.h"
#include "tests/fixtures/hex.h"
#include "tests/fixtures/mariadb_fixture.h"
#include "tests/fixtures/slapd_fixture.h"
#include "tests/fixtures/zookeeper_fixture.h"

namespace {

namespace fs = std::filesystem;
using qeltest::Hex;
using qeltest::Unhex;
using zktest::Bytes;
using zktest::Kz;
using zktest::TheEnv;

const std::string kDbPassword = "Db4dirconfig";
// The prefixes end in a slash so that a node name can be appended directly. The two below are
// built from this one and must stay after it, since initialization follows the order of
// definition.
const std::string C = "/kandorwell/qel/config/";
const std::string A = C + "agentconfig/";
const std::string D = C + "datascale/";
const std::string kSuffix = slapdtest::kSuffix;

// One server object for the whole program. Tests may assign a restarted server to it, so its
// address has to be read through this function and not kept from before a restart on another port.
slapdtest::Server& Slapd() {
  static slapdtest::Server s;
  return s;
}

// A borrowed pointer for the helpers outside the environment class. It is valid between SetUp and
// TearDown of Servers, whose db_ owns the database.
dbtest::MariaDb* database = nullptr;

// slapd and MariaDB for the whole program, beside the ZooKeeper of zktest.
class Servers : public ::testing::Environment {
 public:
  void SetUp() override {
    slapdtest::Setup("dirconfig");
    Slapd() = slapdtest::Start("slapd");
    db_ = dbtest::MariaDb::Start(/*tls=*/false);
    database = db_.get();
    database->Sql("CREATE USER 'qel'@'%' IDENTIFIED BY '" + kDbPassword +
                  "'; GRANT ALL ON *.* TO 'qel'@'%';");
    // ZooKeeper has to be up already, because the parameters are written to it right below.
    platform::SetEnv("ZK_URI", TheEnv().uri());
    // These parameters tell adb where the database is and how to log in, so they have to be stored
    // before Init runs.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"dburi", "127.0.0.1:" + database->Port()},
             {"dbuser", "qel"},
             {"dbsecure", "no"},
             {"dbconnparam", ""}}) {
      ASSERT_EQ(qzk::SetConfigParam(name, value), nullptr);
    }
    // The second function answers any name with the fixed password, so the login does not depend
    // on an encrypted credential in ZooKeeper.
    sqldb::UseStoredCreds(
        {[] { return false; },
         [](std::string_view) -> platform::Result<std::string> { return kDbPassword; }});
    ASSERT_EQ(platform::ErrorText(adb::Instance().Init()), "<nil>");
  }
  void TearDown() override {
    // The library lets go first: its credential functions, the administrator connection and the
    // ZooKeeper state are reset while the servers still run. The borrowed pointer is cleared
    // before the database it points to is destroyed.
    sqldb::UseStoredCreds({});
    common::ResetAdminConnForTest();
    qzk::Reset();
    database = nullptr;
    db_.reset();
    slapdtest::Teardown();
  }

 private:
  std::unique_ptr<dbtest::MariaDb> db_;
};

[[maybe_unused]] ::testing::Environment* const kServers =
    ::testing::AddGlobalTestEnvironment(new Servers);

std::string Ca() { return slapdtest::TheTree().pki + "/ca.crt"; }
std::string Dn(const std::string& rdn) { return rdn + "," + kSuffix; }

// The attribute's value as ldapsearch reads it (nullopt: not there).
std::optional<std::string> Attr(const std::string& dn) {
  std::istringstream ldif(slapdtest::Search(Slapd(), dn, {"qelhost-info"}));
  // The prefix is 14 characters long with its blank, so the rest of the line is the value. The
  // first match is returned, and an entry or attribute that is not there yields no match.
  for (std::string line; std::getline(ldif, line);)
    if (line.starts_with("qelhost-info: ")) return line.substr(14);
  return std::nullopt;
}

// The nodes' bytes as kazoo reads them (nullopt: missing).
std::map<std::string, std::optional<std::string>> Nodes(const std::vector<std::string>& paths) {
  // One call of the client fetches all paths, so a test compares nodes read together.
  std::vector<std::string> args{"dump"};
  args.insert(args.end(), paths.begin(), paths.end());
  nlohmann::json dump = Kz(args);
  std::map<std::string, std::optional<std::string>> out;
  for (const auto& p : paths) {
    // An existing node has a "hex" field even when it is empty, so an empty node gives an empty
    // string and a missing one gives nullopt. The agent record test depends on that difference.
    out[p] = dump[p].contains("hex") ? std::optional(Unhex(dump[p]["hex"].get<std::string>()))
                                     : std::nullopt;
  }
  return out;
}

// The stored directory configuration as the mariadb client reads it ("" for no row). It
// crosses as hex, since the client's batch output escapes backslashes.
std::string Stored() {
  const std::string hex = database->Sql("SELECT HEX(ldapConfig) FROM QELCore.authconfig");
  std::string out;
  // Two hex digits make one byte, so "4142" becomes "AB". The loop ends at the newline after the
  // first row, and with no row it does not run at all.
  for (size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string StoredJson(const std::string& host, const std::string& context,
                       const std::string& server) {
  // Three fields are set and the others keep their defaults, so a stored configuration that also
  // carried something else, a proxy credential for instance, would not compare equal.
  adb::LDAPConfig c;
  c.Host = host;
  c.ServerContext = context;
  c.ConfigServer = server;
  return platform::JsonEncode(c);
}

std::string Doc(const std::string& address) {
  return R"({"ConfigServers":[")" + address + R"("]})";
}

std::shared_ptr<qldap::Conn> AdminLogin() {
  auto conn = common::ValidateLDAPCred(Slapd().Address(), slapdtest::kAdminDN,
                                       slapdtest::kAdminPassword, Ca());
  EXPECT_TRUE(conn) << platform::ErrorText(conn.error());
  // A failed login is recorded above and returned as null, because an ASSERT cannot be used in a
  // function that returns a value. Callers therefore assert on the pointer before they use it.
  return conn ? *conn : nullptr;
}

class Directory : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetEnv("ZK_URI", TheEnv().uri());
    // An empty pause takes the waiting out of the connection attempts.
    qzk::SetConnectHooks({.pause = [](std::chrono::milliseconds) {}});
    // The CA path is kept in the arest module, not in the fixture, and one step of the first test
    // points it at a bad file, so it is set anew for each test.
    ASSERT_EQ(arest::SetCAcertTLS(Ca()), nullptr);
  }
  void TearDown() override { qzk::SetConnectHooks({}); }
};

// One configuration after another, each starting from what the one before left behind.
TEST_F(Directory, ConfigurationsInTurn) {
  const std::string host = Slapd().Address();
  const std::string news = Dn("ou=newservers"), branch = Dn("o=branch"), olds = Dn("ou=oldservers"),
                    locked = Dn("ou=locked"), escaped = Dn("ou=a\\,b"), servers = Dn("ou=servers");
  // An entry whose name needs an escape.
  slapdtest::Modify(Slapd(), "dn: " + escaped +
                                 "\nchangetype: add\nobjectClass: organizationalUnit\n"
                                 "objectClass: qelContext\nou: a,b\n");
  std::shared_ptr<qldap::Conn> admin = AdminLogin();
  ASSERT_TRUE(admin);

  // After each step the same places are compared, whether it succeeded or failed: the database
  // row, the directory attributes and the two parameters. A failing step thus also proves that
  // nothing was changed halfway.
  struct Step {
    std::string name;
    std::function<void()> before;  // may be empty
    adb::LDAPConfig given;         // Host, ServerContext, ConfigServer
    std::string error;             // "" for none: the error's text otherwise
    int status = 200;
    std::string stored;  // the stored configuration afterwards
    std::vector<std::pair<std::string, std::optional<std::string>>> attrs;
    std::optional<std::string> ldaphost, ldapserverctx;  // parameters afterwards
  };
  const std::string doc8343 = Doc("10.1.2.3:8343"), doc9000 = Doc("10.1.2.3:9000");
  // Empty arguments mean "not given". A field left out is expected to keep its stored value, as in
  // the third step, which names no host and still stores the one from the second.
  auto given = [](std::string h, std::string ctx, std::string server) {
    adb::LDAPConfig c;
    c.Host = std::move(h);
    c.ServerContext = std::move(ctx);
    c.ConfigServer = std::move(server);
    return c;
  };
  const std::vector<Step> steps = {
      {"nothing given: only the add of case C, nothing stored",
       nullptr,
       given("", "", ""),
       "",
       200,
       "",
       {{news, std::nullopt}},
       "",
       ""},
      {"first configuration: the attribute replaced on the context, ':8343' appended",
       nullptr,
       given(host, news, "10.1.2.3"),
       "",
       200,
       StoredJson(host, news, "10.1.2.3:8343"),
       {{news, doc8343}},
       host,
       news},
      {"the same context again, a port kept",
       nullptr,
       given("", news, "10.1.2.3:9000"),
       "",
       200,
       StoredJson(host, news, "10.1.2.3:9000"),
       {{news, doc9000}},
       host,
       news},
      {"only a host: the attribute is only made sure of",
       nullptr,
       given(host, "", ""),
       "",
       200,
       StoredJson(host, news, "10.1.2.3:9000"),
       {{news, doc9000}},
       host,
       news},
      {"a move: the old context loses the attribute",
       nullptr,
       given("", branch, ""),
       "",
       200,
       StoredJson(host, branch, "10.1.2.3:9000"),
       {{news, std::nullopt}, {branch, doc9000}},
       host,
       branch},
      {"a move away from a context deleted meanwhile",
       [&] { slapdtest::Modify(Slapd(), "dn: " + branch + "\nchangetype: delete\n"); },
       given("", olds, ""),
       "",
       200,
       StoredJson(host, olds, "10.1.2.3:9000"),
       {{olds, doc9000}},
       host,
       olds},
      {"a context whose name holds an escape",
       nullptr,
       given("", escaped, ""),
       "",
       200,
       StoredJson(host, escaped, "10.1.2.3:9000"),
       {{escaped, doc9000}, {olds, std::nullopt}},
       host,
       escaped},
      {"a target context that does not exist",
       nullptr,
       given("", Dn("ou=x\\,y"), ""),
       "ErrInvalidDN: Failed to update ou=x\\,y," + kSuffix + " , LDAP Result Code 32",
       403,
       StoredJson(host, escaped, "10.1.2.3:9000"),
       {{escaped, doc9000}},
       host,
       escaped},
      {"a context name that is not a DN",
       nullptr,
       given("", "not a dn", ""),
       "ErrInternalError: Failed to update not a dn , LDAP Result Code 34",
       500,
       StoredJson(host, escaped, "10.1.2.3:9000"),
       {{escaped, doc9000}},
       host,
       escaped},
      {"a target the administrator may not write",
       nullptr,
       given("", locked, ""),
       "ErrAccessDenied: Failed to configure, user doesn't have sufficient rights",
       401,
       StoredJson(host, escaped, "10.1.2.3:9000"),
       {{escaped, doc9000}},
       host,
       escaped},
      {"a move away from a context the administrator may not write",
       [&] {
         // Writes the database row alone. The old context of a move comes from this row, so the
         // change fails on locked before it writes servers, which keeps its original value. The
         // parameter was not touched, and so the remaining steps expect locked in the row but
         // still escaped in ldapserverctx.
         adb::LDAPConfig c = given(host, locked, "10.1.2.3:9000");
         ASSERT_EQ(adb::Instance().UpdateLdapConfigDB(c), nullptr);
       },
       given("", servers, ""),
       "ErrAccessDenied: Failed to configure, user doesn't have sufficient rights",
       401,
       StoredJson(host, locked, "10.1.2.3:9000"),
       {{servers, R"({"ConfigServers":["10.0.0.1:8343"]})"}, {escaped, doc9000}},
       host,
       escaped},
      {"case C on a context the administrator may not write",
       nullptr,
       given("", "", ""),
       "ErrAccessDenied: Failed to configure, user doesn't have sufficient rights",
       401,
       StoredJson(host, locked, "10.1.2.3:9000"),
       {},
       host,
       escaped},
      {"an unreachable host: nothing written",
       nullptr,
       given("127.0.0.1:1", olds, "10.9.9.9"),
       "ErrInputError: Couldn't connect to specified ldap host:127.0.0.1:1",
       400,
       StoredJson(host, locked, "10.1.2.3:9000"),
       {{olds, std::nullopt}},
       host,
       escaped},
      {"a CA file that is not PEM: the host is not trusted",
       [&] {
         // The path is accepted although the file holds no certificate, and the fault shows only
         // when a connection is made. The host answered in earlier steps, so the CA file alone
         // decides here. The bad path stays set, and therefore this has to be the last step.
         const std::string bad = slapdtest::TheTree().tmp + "/notpem.crt";
         std::ofstream(bad) << "not a certificate\n";
         ASSERT_EQ(arest::SetCAcertTLS(bad), nullptr);
       },
       given(host, olds, ""),
       "ErrInputError: Couldn't connect to specified ldap host:" + host,
       400,
       StoredJson(host, locked, "10.1.2.3:9000"),
       {{olds, std::nullopt}},
       host,
       escaped},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.before) s.before();
    platform::Err err = arest::UpdateLdapConfig(admin, s.given);
    if (s.error.empty()) {
      EXPECT_EQ(platform::ErrorText(err), "<nil>");
    } else {
      // Only the start is compared, because the directory server's own wording can follow the
      // result code.
      EXPECT_TRUE(platform::ErrorText(err).starts_with(s.error)) << platform::ErrorText(err);
      const vxterr::Error* coded = vxterr::AsError(err);
      ASSERT_NE(coded, nullptr);
      EXPECT_EQ(coded->Code().GetHTTPError(), s.status);
    }
    EXPECT_EQ(Stored(), s.stored);
    for (const auto& [dn, value] : s.attrs) EXPECT_EQ(Attr(dn), value) << dn;
    auto params = Nodes({C + "ldaphost", C + "ldapserverctx"});
    // A missing node counts as an empty parameter, which is what the first step expects before
    // anything was configured.
    EXPECT_EQ(params[C + "ldaphost"].value_or(""), s.ldaphost);
    EXPECT_EQ(params[C + "ldapserverctx"].value_or(""), s.ldapserverctx);
  }
  // The state follows the last stored configuration, without its credential.
  arest::DirectoryState state = arest::DirectoryStateForTest();
  ASSERT_TRUE(state.config);
  // The database row says locked by now, but it was written past UpdateLdapConfig and no change
  // succeeded afterwards. The state in memory therefore still holds the last context that went
  // through.
  EXPECT_EQ(state.config->ServerContext, escaped);
  // The name for the TLS check is the host without the port.
  EXPECT_EQ(state.tls.server_name, "127.0.0.1");
  EXPECT_EQ(state.config->ProxyCred, "");
}

// Puts a stored configuration in place, as an earlier configuration left it.
void Store(const std::string& host, const std::string& context, const std::string& server) {
  // Only the row is written: the directory attribute, the parameters and the state in memory stay
  // as they are.
  adb::LDAPConfig c;
  c.Host = host;
  c.ServerContext = context;
  c.ConfigServer = server;
  ASSERT_EQ(platform::ErrorText(adb::Instance().UpdateLdapConfigDB(c)), "<nil>");
}

// The agent records: the global one is written once, the default agent and scan records whole
// every time, keeping only whether agents are enabled.
TEST_F(Directory, AgentRecordsForAConfigurationServer) {
  std::shared_ptr<qldap::Conn> admin = AdminLogin();
  ASSERT_TRUE(admin);
  const std::string context = Dn("ou=servers");
  // The row supplies the host, which the changes below leave out, and names the same context as
  // they do, so none of them is a move.
  Store(Slapd().Address(), context, "10.0.0.1:8343");
  const std::string scan =
      R"({"version":1,"fdn":"","is_incremental":"no","schedule":{"type":"none",)"
      R"("startdate":"","starttime":"","duration":""}})";
  // Only the enabled flag varies. The gateway list holds the server from the change, with ":8343"
  // appended because it was given without a port.
  auto agent = [](const std::string& enabled) {
    return R"({"version":2,"fdn":"","id":"","gatewayservers":["10.7.7.7:8343"],)"
           R"("dataservers":null,"agentisenabled":")" +
           enabled +
           R"(","agtport":"8000","rcagtport":"","scanport":"","loglvl":"Error",)"
           R"("throttleenabled":"no","throttleduration":60,"Throttlefilelimit":60,)"
           R"("IsOfflineModeActive":"no"})";
  };
  // The second case shows both rules at once: the global record survives unchanged, while the
  // agent record loses all its old values except the "no". In the third, a record without the flag
  // ends up with an empty one, so the default "yes" applies only where there was no record at all.
  const struct {
    std::string name;
    std::optional<std::string> global, agent;  // before; nullopt: no record
    std::string want_global, want_agent;
  } cases[] = {
      {"no records yet", std::nullopt, std::nullopt, R"({"version":2,"fdn":"","useinsecure":"no"})",
       agent("yes")},
      {"records of an earlier installation", R"({"version":7,"fdn":"f","useinsecure":"yes"})",
       R"({"version":3,"fdn":"x","id":"i","gatewayservers":["h:1"],"dataservers":["d1"],)"
       R"("agentisenabled":"no","agtport":"9999","rcagtport":"1","scanport":"2",)"
       R"("loglvl":"Debug","throttleenabled":"yes","throttleduration":5,)"
       R"("Throttlefilelimit":6,"IsOfflineModeActive":"yes"})",
       R"({"version":7,"fdn":"f","useinsecure":"yes"})", agent("no")},
      {"an existing record that says nothing about agents", std::nullopt, R"({"version":3})",
       R"({"version":2,"fdn":"","useinsecure":"no"})", agent("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The records as an earlier installation left them.
    for (const auto& name : {"agtglobalinfo", "agtdefaultinfo"}) Kz({"rmr", A + name});
    // The server node and the scan record start with stale content in each case, so finding the
    // right values afterwards proves that they were overwritten and not just created.
    std::vector<std::string> put = {
        "put", "31", D + "qelserver", Hex(R"("10.0.0.9:8343")"), A + "scnrdefaultinfo", Hex("{}")};
    if (c.global) put.insert(put.end(), {A + "agtglobalinfo", Hex(*c.global)});
    if (c.agent) put.insert(put.end(), {A + "agtdefaultinfo", Hex(*c.agent)});
    Kz(put);
    adb::LDAPConfig given;
    given.ServerContext = context;
    given.ConfigServer = "10.7.7.7";
    ASSERT_EQ(platform::ErrorText(arest::UpdateLdapConfig(admin, given)), "<nil>");
    auto nodes =
        Nodes({A + "agtglobalinfo", A + "agtdefaultinfo", A + "scnrdefaultinfo", D + "qelserver"});
    // Comparing the optional with a string also fails for a missing node, so no separate check for
    // existence is needed.
    EXPECT_EQ(nodes[A + "agtglobalinfo"], c.want_global);
    EXPECT_EQ(nodes[A + "agtdefaultinfo"], c.want_agent);
    EXPECT_EQ(nodes[A + "scnrdefaultinfo"], scan);
    EXPECT_EQ(nodes[D + "qelserver"], R"("10.7.7.7:8343")");
    EXPECT_EQ(Attr(context), Doc("10.7.7.7:8343"));
  }
}

// slapd restarted under an open administrator connection: the change asks for a new login and
// nothing is stored, whether the lost connection fails the change's first directory request
// (the same context again) or a later one (a move, whose add on the old context is passed over
// before the replace on the new one).
TEST_F(Directory, RestartedDirectoryAsksForANewLogin) {
  const std::string host = Slapd().Address(), stored = Dn("ou=servers");
  const struct {
    std::string name, context;
  } cases[] = {
      {"the same context", stored},
      {"a move", Dn("ou=newservers")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<qldap::Conn> admin = AdminLogin();
    ASSERT_TRUE(admin);
    // Both cases start from the same row, because the first one ends by storing a configuration
    // and the second must not build on it.
    Store(host, stored, "10.7.7.7:8343");
    // An LDAP replace without values removes the attribute and also succeeds where there is none,
    // so this works whatever earlier tests left on the entry.
    slapdtest::Modify(
        Slapd(), "dn: " + Dn("ou=newservers") + "\nchangetype: modify\nreplace: qelhost-info\n-\n");
    const std::string before = Stored();
    // The port is read before the stop and used again for the new server. The address in the row
    // and in the change thus stays valid, and only the open connection is broken.
    const int port = Slapd().port;
    slapdtest::Stop(Slapd());
    Slapd() = slapdtest::Start("slapd", port);
    adb::LDAPConfig given;
    given.Host = host;
    given.ServerContext = c.context;
    platform::Err err = arest::UpdateLdapConfig(admin, given);
    const vxterr::Error* coded = vxterr::AsError(err);
    ASSERT_NE(coded, nullptr) << platform::ErrorText(err);
    // The code distinguishes a lost connection from a refused or wrong change, which the other
    // tests see as access, DN or input errors.
    EXPECT_EQ(coded->Code(), vxterr::ErrReloginRequired) << coded->Error();
    EXPECT_EQ(coded->Code().GetHTTPError(), 500);
    EXPECT_NE(coded->Error().find("connection closed"), std::string::npos) << coded->Error();
    EXPECT_EQ(Stored(), before);
    // In the case of the move this shows that the new context was not written before the
    // connection error ended the change.
    EXPECT_EQ(Attr(Dn("ou=newservers")), std::nullopt);
    // A new login works on.
    admin = AdminLogin();
    ASSERT_TRUE(admin);
    // The change is the same as the one that failed, so the old connection was the only obstacle.
    EXPECT_EQ(platform::ErrorText(arest::UpdateLdapConfig(admin, given)), "<nil>");
    // The change names no server, so the one in the row is carried over, also to the new context.
    EXPECT_EQ(Stored(), StoredJson(host, c.context, "10.7.7.7:8343"));
    EXPECT_EQ(Attr(c.context), Doc("10.7.7.7:8343"));
  }
}

// The read side against the directory: the attribute of a context as stored, or the empty list.
TEST_F(Directory, AttributeOfAContext) {
  // Three outcomes are kept apart: a value, success without a value, and an error. A context
  // without the attribute succeeds with nothing, whatever its class, while one that anonymous
  // reads may not see is answered like one that does not exist, with code 32.
  const struct {
    std::string name, context;
    std::string want;  // the value, "" for none, or the error's start
    bool fails;
  } cases[] = {
      {"an organizational unit with the attribute", Dn("ou=oldservers"),
       R"({"ConfigServers":["10.0.0.2:8343"]})", false},
      {"a server entry", Dn("cn=rdx1,ou=servers"), R"({"ConfigServers":["10.0.0.3:9000"]})", false},
      {"a context without it", Dn("ou=newservers"), "", false},
      {"a context of another class", Dn("l=site"), "", false},
      {"a context hidden from anonymous reads", Dn("ou=hidden"),
       R"(LDAP Result Code 32 "No such object")", true},
      {"not a DN", "not a dn", R"(LDAP Result Code 34 "Invalid DN syntax")", true},
  };
  // The contexts as the fixture made them.
  slapdtest::Modify(Slapd(), "dn: " + Dn("ou=oldservers") +
                                 "\nchangetype: modify\nreplace: qelhost-info\n"
                                 "qelhost-info: {\"ConfigServers\":[\"10.0.0.2:8343\"]}\n\n"
                                 "dn: " +
                                 Dn("ou=newservers") +
                                 "\nchangetype: modify\nreplace: qelhost-info\n-\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = common::SearchForQELConfigAttrInLdap(Slapd().Address(), Ca(), c.context);
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(platform::ErrorText(got.error()).starts_with(c.want))
          << platform::ErrorText(got.error());
    } else {
      ASSERT_TRUE(got) << platform::ErrorText(got.error());
      // The result wraps an optional, and an absent attribute is folded into the empty string to
      // match the table.
      EXPECT_EQ(got->value_or(""), c.want);
    }
  }
  // Without a host, the configured one; without a CA file, the installed one.
  ASSERT_EQ(qzk::SetConfigParam("ldaphost", Slapd().Address()), nullptr);
  // The installed CA file has to exist before the next search, which passes neither a host nor a
  // CA path and so relies on both defaults.
  zktest::PutHostFile(std::string(platform::kCAFile), qeltest::ReadFile(Ca()));
  auto configured = common::SearchForQELConfigAttrInLdap("", "", Dn("ou=oldservers"));
  ASSERT_TRUE(configured) << platform::ErrorText(configured.error());
  EXPECT_EQ(configured->value_or(""), R"({"ConfigServers":["10.0.0.2:8343"]})");
  zktest::ResetHostTree();
  // A CA path that is given but missing is an error of its own. The message names that path, so
  // the installed file is not tried in its place.
  auto missing = common::SearchForQELConfigAttrInLdap(Slapd().Address(), "/nosuch/ca.pem", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(platform::ErrorText(missing.error()), "open /nosuch/ca.pem: no such file or directory");
}

// The QEL key that openssl unwraps from a wrapped copy with the key pair's private key.
std::string OpensslUnwrap(const std::string& wrapped, const std::string& certs) {
  // The directory name in certs has to end in a slash, because the key's file name is appended to
  // it directly.
  const std::string file = TheEnv().tmp + "/wrapped.bin";
  std::ofstream(file, std::ios::binary) << wrapped;
  // The key is binary, so it comes back as hex and is decoded at the end. The padding options have
  // to match those used for wrapping, otherwise openssl cannot recover the key.
  const std::string hex = zktest::Sh(
      "openssl pkeyutl -decrypt -inkey " + zktest::Quote(certs + "eprivatekey.pem") + " -in " +
      zktest::Quote(file) +
      " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 "
      "| od -An -v -tx1 | tr -d ' \\n'");
  fs::remove(file);
  return Unhex(hex);
}

// A stored key and a changed server certificate: the first pass holds the certificate back,
// the second stores the key wrapped anew and then installs the certificate.
TEST_F(Directory, CertificateChangeWithAStoredKey) {
  const std::string certs = platform::HostPath(platform::kKeyPairDir);
  const std::string creds = platform::HostPath("/etc/opt/velmor/qel/.creds");
  const std::string installed = platform::HostPath(platform::kServerCertFile);
  fs::create_directories(creds);
  // Earlier tests share the process, so keys still in memory are dropped before this test makes
  // its own pair.
  qcrypt::ResetForTest();
  ASSERT_EQ(platform::ErrorText(qcrypt::GenerateAndWriteKeyPair(certs)), "<nil>");
  qcrypt::SetQELKeysPath(creds);
  // The pair must be loaded before the QEL key is generated, since the key is stored wrapped under
  // it.
  ASSERT_EQ(platform::ErrorText(qcrypt::InitKeys(certs)), "<nil>");
  ASSERT_EQ(platform::ErrorText(qcrypt::GenerateQELKey()), "<nil>");
  const std::string first = Bytes(C + "qelkey");
  const std::string key = OpensslUnwrap(first, certs);
  ASSERT_EQ(key.size(), 32u);
  // A new request: nothing in memory.
  qcrypt::ResetForTest();
  // The reset also clears the directory of the stored copy, so it has to be named again.
  qcrypt::SetQELKeysPath(creds);

  const std::string old_cert = qeltest::ReadFile(installed);
  const std::string renewed = TheEnv().tmp + "/renewed.pem";
  // Text after the certificate block is ignored when PEM is read, so the file still holds the same
  // certificate but differs in its bytes, which is enough to count as a change.
  std::ofstream(renewed, std::ios::binary) << old_cert << "# renewed\n";
  // The call reports success although it installs nothing. The held-back certificate shows only in
  // the unchanged file and in the flag checked below.
  ASSERT_EQ(platform::ErrorText(common::copyCerts("", renewed, "")), "<nil>");
  EXPECT_EQ(qeltest::ReadFile(installed), old_cert);
  EXPECT_EQ(Bytes(C + "qelkey"), first);
  EXPECT_TRUE(common::CertPassFlagForTest());

  // The arguments are the same as before. The flag left by the first pass makes this call go
  // through, and it is cleared again at the end.
  ASSERT_EQ(platform::ErrorText(common::copyCerts("", renewed, "")), "<nil>");
  EXPECT_EQ(qeltest::ReadFile(installed), old_cert + "# renewed\n");
  const std::string second = Bytes(C + "qelkey");
  // OAEP padding is random, so wrapping the same key again gives different bytes. Equal copies
  // would mean that the key had not been wrapped anew.
  EXPECT_NE(second, first);
  // The local file and the ZooKeeper node have to hold the same copy, or the key load would depend
  // on which of them it reads.
  EXPECT_EQ(qeltest::ReadFile(creds + "/.encQELKey"), second);
  // Only the wrapping changed. The key inside is the old one, so credentials encrypted with it
  // stay readable.
  EXPECT_EQ(OpensslUnwrap(second, certs), key);
  EXPECT_FALSE(common::CertPassFlagForTest());

  // The keys in memory and the files in the host tree belong to this test, and both go so that a
  // later test starts without them.
  qcrypt::ResetForTest();
  fs::remove(renewed);
  zktest::ResetHostTree();
}

}  // namespace

int main(int argc, char** argv) { return zktest::RunTestsWithServer(argc, argv, "dirconfig"); }
