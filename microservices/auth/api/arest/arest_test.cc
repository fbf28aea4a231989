// The directory configuration's rules over fakes: the in-memory directory, the in-memory
// coordination store and the recording database back end. The real servers are in
// tests/dirconfig.

#include "microservices/auth/api/arest/arest.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "microservices/auth/api/arest/testing.h"
#include "microservices/common/crypt/crypt.h"
#include "microservices/common/crypt/testing.h"
#include "microservices/common/db/sqldb/testing.h"
#include "shared/platform/json/json.h"
#include "shared/platform/os/env.h"
#include "shared/qldap/fake_conn.h"
#include "shared/qzk/qzk.h"
#include "shared/vxterr/error.h"
#include "tests/fixtures/fake_store.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/scratch_root.h"

namespace arest {
namespace {

namespace fs = std::filesystem;

// This is a reference to the shared scratch root's own directory string, not a copy.
const std::string& kRoot = qeltest::kScratchRoot.dir;

// The parameters' nodes, for the store hooks.
const std::string C = qeltest::ScopedFakeStore::Path("");
const std::string kSuffix = "dc=example,dc=org";
const std::string kAdmin = "uid=admin,ou=people,dc=example,dc=org";
const std::string kHost = "ldap.example:636";
// SetUp gives kOld the attribute and leaves kNew without it, so a move from kOld to kNew shows up
// on both entries.
const std::string kOld = "ou=old,dc=example,dc=org";
const std::string kNew = "ou=new,dc=example,dc=org";
// StoreRow's reply and the failing-read case are both registered under this text, so it has to
// keep matching the statement sent for the stored configuration.
constexpr char kStoredQuery[] = "select ldapConfig, proxycred from authconfig";

// What a whole-configuration request gives: host, server context, configuration server.
adb::LDAPConfig Given(std::string host, std::string context, std::string server) {
  adb::LDAPConfig c;
  c.Host = std::move(host);
  c.ServerContext = std::move(context);
  c.ConfigServer = std::move(server);
  return c;
}

// A coded error gives its code, an error of another kind "<plain>", and no error "<nil>", so one
// string comparison tells the three apart.
std::string Code(const platform::Err& err) {
  const vxterr::Error* e = vxterr::AsError(err);
  return e ? e->Code().String() : err ? "<plain>" : "<nil>";
}

// Without attr the entry has no qelhost-info at all, which is different from having an empty one:
// an add then meets no existing value.
qldap::Entry Context(const std::string& dn, std::optional<std::string> attr = std::nullopt) {
  qldap::Entry e{dn, {{"objectClass", {"organizationalUnit"}}}};
  if (attr) e.attributes.push_back({"qelhost-info", {*attr}});
  return e;
}

// A missing entry, a missing attribute and one without values all give nullopt; otherwise the
// first value is returned.
std::optional<std::string> Attr(const qldap::FakeDirectory& dir, const std::string& dn) {
  auto e = dir.Get(dn);
  if (!e) return std::nullopt;
  for (const auto& a : e->attributes)
    if (a.name == "qelhost-info" && !a.values.empty()) return a.values.front();
  return std::nullopt;
}

TEST(Codes, DirectoryErrorsAndAddresses) {
  // Network error 200 appears twice because its text decides: "connection closed" asks for a new
  // login, a refused dial is internal. The last two rows show that neither the same words in a
  // plain error nor a code already set by vxterr is taken over.
  const struct {
    platform::Err err;
    vxterr::ErrorCodeT want;
  } codes[] = {
      {qldap::NewLdapError(qldap::kNetworkError, qldap::kConnectionClosed),
       vxterr::ErrReloginRequired},
      {qldap::NewLdapError(qldap::kNetworkError, "dial tcp 127.0.0.1:1: connect: refused"),
       vxterr::ErrInternalError},
      {qldap::NewLdapError(qldap::kNoSuchObject, ""), vxterr::ErrInvalidDN},
      {qldap::NewLdapError(qldap::kInsufficientAccessRights, ""), vxterr::ErrAccessDenied},
      {qldap::NewLdapError(qldap::kInvalidCredentials, ""), vxterr::ErrInternalError},
      {qldap::NewLdapError(qldap::kAttributeOrValueExists, ""), vxterr::ErrInternalError},
      // Only the directory's own errors count.
      {platform::NewError("ldap: connection closed"), vxterr::ErrInternalError},
      {vxterr::New(vxterr::ErrAccessDenied, "no"), vxterr::ErrInternalError},
  };
  for (const auto& c : codes) EXPECT_EQ(mapLdapErrCode(c.err), c.want) << c.err->Error();

  // Any ":" counts as a port being present, so the bracketed IPv6 address with its port stays as
  // it is while "qel.example" gets ":8343".
  const std::pair<std::string, std::string> addresses[] = {
      {"10.1.2.3", "10.1.2.3:8343"},
      {"10.1.2.3:9000", "10.1.2.3:9000"},
      {"qel.example", "qel.example:8343"},
      {"[fd00::1]:9000", "[fd00::1]:9000"},
  };
  for (const auto& [in, want] : addresses) EXPECT_EQ(ConfigServerAddress(in), want);
}

// Each test gets a bound administrator connection to a fake directory, plus a fake coordination
// store and a recorded database. The hooks behind them are process-wide, so SetUp and TearDown
// belong in pairs, also when a test calls them itself.
class Fakes : public ::testing::Test {
 public:
  void SetUp() override {
    // Fresh fakes, also when a test runs SetUp again for each of its cases.
    qzk::Reset();
    // store and zk_hook are references into zk, so these assignments change the fake that is in
    // use, not copies held by the fixture.
    store = std::make_shared<qzk::FakeStore>();
    zk_hook = nullptr;
    dir = std::make_shared<qldap::FakeDirectory>();
    sqldb::UseStoredCreds(
        {[] { return false; },
         [](std::string_view) -> platform::Result<std::string> { return std::string("pw"); }});
    zk.Put("dburi", "127.0.0.1:3306");
    zk.Put("dbuser", "qel");
    zk.Put("dbsecure", "no");
    rec = sqldb::InstallRecorder();
    ASSERT_EQ(platform::ErrorText(adb::Instance().Init()), "<nil>");
    // Drops what Init sent, so that StoredWritten and the checks on recorded calls see only the
    // test's own statements.
    rec->Clear();

    dir->Put(qldap::Entry{kAdmin, {}}, "Admin-pw-1");
    dir->Put(Context(kOld, R"({"ConfigServers":["10.0.0.1:8343"]})"));
    dir->Put(Context(kNew));
    // The dialer has to be in place before the Dial below, which would otherwise not reach the
    // fake directory.
    qldap::SetDialer(dir->MakeDialer());
    auto conn = qldap::Dial(kHost, {});
    ASSERT_TRUE(conn);
    ASSERT_EQ((*conn)->Bind(kAdmin, "Admin-pw-1"), nullptr);
    admin = *conn;
    // The state outlives a test; a configuration left by an earlier one would break the check that
    // a failed update leaves it empty.
    ResetDirectoryStateForTest();
  }
  // Takes back the process-wide hooks and state; zk is a member and goes with the fixture.
  void TearDown() override {
    qldap::SetDialer(nullptr);
    sqldb::RemoveRecorder();
    sqldb::UseStoredCreds({});
    ResetDirectoryStateForTest();
  }

  // A stored configuration as the database would give it back.
  void StoreRow(const std::string& context, const std::string& cred = "") {
    adb::LDAPConfig c;
    c.Host = kHost;
    c.ProxyDN = "cn=proxy," + kSuffix;
    c.ServerContext = context;
    c.ConfigServer = "10.0.0.1:8343";
    rec->Reply(kStoredQuery,
               sqldb::Rows({"ldapConfig", "proxycred"},
                           {{platform::JsonEncode(c),
                             cred.empty() ? sqldb::Value() : sqldb::Value::Bytes(cred)}}),
               1);
  }
  // Whether anything was written to the stored configuration.
  bool StoredWritten() const {
    // The match is case-sensitive: "UPDATE authconfig SET ..." counts as a write, the lower-case
    // kStoredQuery does not. A read spelled "SELECT" would be counted as a write.
    for (const auto& t : rec->Texts())
      if (t.find("authconfig") != std::string::npos && !t.starts_with("select")) return true;
    return false;
  }

  // Must stay declared before store and zk_hook, which bind to its members when the fixture is
  // constructed.
  qeltest::ScopedFakeStore zk;
  std::shared_ptr<qzk::FakeStore>& store = zk.store;
  std::function<platform::Err(std::string_view, std::string_view)>& zk_hook = zk.hook;
  std::shared_ptr<sqldb::Recorder> rec;
  std::shared_ptr<qldap::FakeDirectory> dir;
  std::shared_ptr<qldap::Conn> admin;
};

TEST_F(Fakes, ModifyOperationsByNumber) {
  // The rows work on one entry and build on each other, so their order matters: the add needs kNew
  // without the attribute, and the delete needs the value left by 7. The value is "v" plus the
  // number, so op 1 leaves "v1".
  const struct {
    int op;
    std::optional<std::string> want;
  } cases[] = {
      {kAddAttribute, "v0"},      // the entry had none
      {kReplaceAttribute, "v1"},  // replaced
      {7, "v7"},                  // any other number replaces
      {kDeleteAttribute, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteToQuilContext(c.op, kNew, "qelhost-info", "v" + std::to_string(c.op), admin),
              nullptr);
    EXPECT_EQ(Attr(*dir, kNew), c.want) << c.op;
  }
  platform::Err missing =
      WriteToQuilContext(kReplaceAttribute, "ou=gone," + kSuffix, "qelhost-info", "v", admin);
  EXPECT_EQ(Code(missing), "ErrInvalidDN");
  // The message itself ends in a space after the DN, hence the space before the comma where the
  // cause is joined on.
  EXPECT_TRUE(missing->Error().starts_with("ErrInvalidDN: Failed to update ou=gone," + kSuffix +
                                           " , LDAP Result Code 32"))
      << missing->Error();
  // No connection, or a closed one, asks for a new login.
  EXPECT_EQ(Code(WriteToQuilContext(kAddAttribute, kNew, "qelhost-info", "v", nullptr)),
            "ErrReloginRequired");
  // Closed last, since every earlier step of the test needs this connection open.
  admin->Close();
  EXPECT_EQ(Code(WriteToQuilContext(kAddAttribute, kNew, "qelhost-info", "v", admin)),
            "ErrReloginRequired");
}

// Failures part-way leave the stored configuration as it was; what was written before stays.
TEST_F(Fakes, FailuresLeaveTheStoredConfiguration) {
  const platform::Err boom = platform::NewError("boom");
  const struct {
    std::string name;
    // Runs after the case's own SetUp, which replaces dir and rec and clears zk_hook; anything
    // arranged earlier would be lost.
    std::function<void(Fakes&)> arrange;
    adb::LDAPConfig given;
    std::string error;  // start of the text
    // The attribute on kNew after the failure. Together with ldaphost_written it pins the order of
    // the steps: nullopt means the failure came before the new context held its value.
    std::optional<std::string> attr_new;
    bool ldaphost_written;
  } cases[] = {
      {"the directory drops the connection after the first change",
       [](Fakes& f) {
         // The counter is shared so that it outlives arrange and is common to all copies of the
         // hook. The first modify passes and later ones fail; the expected text names kNew, which
         // still has no attribute by then.
         auto modifies = std::make_shared<int>(0);
         f.dir->InjectError([modifies](std::string_view op, std::string_view, std::string_view) {
           if (op == "modify" && ++*modifies > 1)
             return qldap::NewLdapError(qldap::kNetworkError, qldap::kConnectionClosed);
           return platform::Err();
         });
       },
       Given("", kNew, ""),
       "ErrReloginRequired: Failed to update " + kNew + " , LDAP Result Code 200", std::nullopt,
       false},
      {"the administrator may not write the new context",
       [](Fakes& f) {
         // A host is given too, yet ldaphost must stay unwritten: the refusal has to come before
         // any parameter is set.
         f.dir->InjectError([](std::string_view op, std::string_view dn, std::string_view) {
           if (op == "modify" && dn == kNew)
             return qldap::NewLdapError(qldap::kInsufficientAccessRights, "");
           return platform::Err();
         });
       },
       Given(kHost, kNew, ""),
       "ErrAccessDenied: Failed to configure, user doesn't have sufficient rights", std::nullopt,
       false},
      {"the old context's attribute cannot be removed",
       [](Fakes& f) {
         // A constraint violation has no code of its own and so becomes ErrInternalError. kNew
         // already holds the attribute, because the new context is written before the old one is
         // cleaned.
         f.dir->InjectError([](std::string_view op, std::string_view dn, std::string_view) {
           if (op == "modify" && dn == kOld)
             return qldap::NewLdapError(qldap::kConstraintViolation, "");
           return platform::Err();
         });
       },
       Given("", kNew, ""), "ErrInternalError: Failed to update " + kOld,
       R"({"ConfigServers":["10.0.0.1:8343"]})", false},
      {"the host parameter cannot be written",
       [](Fakes& f) {
         // Both operations are refused, so the case holds whether the node exists already or not.
         // The directory has been changed by then and stays changed.
         f.zk_hook = [boom = platform::NewError("boom")](std::string_view op,
                                                         std::string_view path) {
           return (op == "set" || op == "create") && path == C + "ldaphost" ? boom
                                                                            : platform::Err();
         };
       },
       Given(kHost, kNew, ""), "ErrConfigWriteFailed: Failed to set host to ZK, ",
       R"({"ConfigServers":["10.0.0.1:8343"]})", false},
      {"the context parameter cannot be written",
       [](Fakes& f) {
         // The host parameter goes first, so here ldaphost is expected to be present although the
         // update fails.
         f.zk_hook = [boom = platform::NewError("boom")](std::string_view op,
                                                         std::string_view path) {
           return (op == "set" || op == "create") && path == C + "ldapserverctx" ? boom
                                                                                 : platform::Err();
         };
       },
       Given(kHost, kNew, ""), "ErrConfigWriteFailed: Failed to set serverctx to ZK, ",
       R"({"ConfigServers":["10.0.0.1:8343"]})", true},
      {"the default agent record cannot be written",
       [](Fakes& f) {
         // The agent record comes before the attribute's move, so kNew must still be without it.
         f.zk_hook = [boom = platform::NewError("boom")](std::string_view op,
                                                         std::string_view path) {
           return op == "create" && path.ends_with("/agtdefaultinfo") ? boom : platform::Err();
         };
       },
       Given("", kNew, "10.9.9.9"),
       "ErrConfigWriteFailed: Error while writing object agtdefaultinfo", std::nullopt, false},
      {"the stored configuration cannot be read",
       [](Fakes& f) { f.rec->Fail("query", kStoredQuery, platform::NewError("server gone")); },
       Given(kHost, kNew, "10.9.9.9"),
       "ErrInternalError: failed to read ldapconfig from database, server gone", std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from fresh fakes, since changes made before a failure stay. The TearDown at
    // the end of the loop pairs with it, and the SetUp after the loop pairs with the framework's
    // own TearDown.
    SetUp();
    c.arrange(*this);
    // In the failing-read case the query now has both a failure and a reply, and the failure is
    // expected to win.
    StoreRow(kOld);
    platform::Err err = UpdateLdapConfig(admin, c.given);
    EXPECT_TRUE(platform::ErrorText(err).starts_with(c.error)) << platform::ErrorText(err);
    EXPECT_FALSE(StoredWritten());
    EXPECT_EQ(Attr(*dir, kNew), c.attr_new);
    EXPECT_EQ(zk.Get("ldaphost").has_value(), c.ldaphost_written);
    // The directory state is refreshed only after the stored configuration is written, so a failed
    // update must leave it empty.
    EXPECT_FALSE(DirectoryStateForTest().config.has_value());
    TearDown();
  }
  // A record written before the failure stays.
  SetUp();
  StoreRow(kOld);
  // Fails the data-scale node, which follows the agent and scan records; both must therefore exist
  // afterwards.
  zk_hook = [boom](std::string_view op, std::string_view path) {
    return op == "create" && path.ends_with("/datascale/qelserver") ? boom : platform::Err();
  };
  EXPECT_NE(UpdateLdapConfig(admin, Given("", kNew, "10.9.9.9")), nullptr);
  EXPECT_TRUE(zk.Get("agentconfig/agtdefaultinfo").has_value());
  EXPECT_TRUE(zk.Get("agentconfig/scnrdefaultinfo").has_value());
  EXPECT_FALSE(StoredWritten());
}

// The stored proxy credential is carried over, decrypted into the directory state, and never
// logged, neither as stored nor decrypted.
TEST_F(Fakes, ProxyCredentialCarriedOverAndNeverLogged) {
  const std::string certs = kRoot + "/etc/opt/velmor/qel/certs/";
  fs::create_directories(certs);
  fs::create_directories(kRoot + "/creds");
  // The order counts: clear old keys, set the path, write the key pair, load it, then make the QEL
  // key that the encryption below uses.
  qcrypt::ResetForTest();
  qcrypt::SetQELKeysPath(kRoot + "/creds");
  ASSERT_EQ(platform::ErrorText(qcrypt::GenerateAndWriteKeyPair(certs)), "<nil>");
  ASSERT_EQ(platform::ErrorText(qcrypt::InitKeys(certs)), "<nil>");
  ASSERT_EQ(platform::ErrorText(qcrypt::GenerateQELKey()), "<nil>");
  const std::string secret = "Proxy-Secret-77";
  auto blob = qcrypt::EncryptWithQELEncKeyStr(secret);
  ASSERT_TRUE(blob);

  // Declared outside the block so the text outlives the capture, which covers both updates.
  std::string log;
  {
    qeltest::LogCapture capture;
    StoreRow(kOld, *blob);
    ASSERT_EQ(platform::ErrorText(UpdateLdapConfig(admin, Given("", kOld, ""))), "<nil>");
    // A credential that does not decrypt is logged as a failure and changes nothing.
    StoreRow(kOld, "not a credential blob");
    ASSERT_EQ(platform::ErrorText(UpdateLdapConfig(admin, Given("", kOld, ""))), "<nil>");
    log = capture.Text();
  }

  DirectoryState state = DirectoryStateForTest();
  // The second update could not decrypt its credential, so the value from the first one must still
  // be here.
  EXPECT_EQ(state.proxy_cred, secret);
  ASSERT_TRUE(state.config);
  EXPECT_EQ(state.config->ProxyCred, "");
  EXPECT_EQ(state.config->ProxyDN, "cn=proxy," + kSuffix);
  // kHost is "ldap.example:636"; the name is cut at the first colon.
  EXPECT_EQ(state.tls.server_name, "ldap.example");
  // The stored credential went back unchanged with the rest.
  bool cred_written = false;
  // One matching call is enough, because the second update's row carries a different credential.
  for (const auto& call : rec->Calls())
    if (call.text.starts_with("UPDATE authconfig SET proxycred=?"))
      cred_written = cred_written || call.args.at(0) == sqldb::Value::Bytes(*blob);
  EXPECT_TRUE(cred_written);
  // These lines must be present, or the searches for the secret below would pass merely because
  // nothing was logged.
  EXPECT_NE(log.find("msg=\"LDAPConfig: {"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"glob conf : {"), std::string::npos) << log;
  EXPECT_NE(log.find("Failure to decrypt proxy cred"), std::string::npos) << log;
  EXPECT_EQ(log.find(secret), std::string::npos);
  // Looks for 8-byte pieces of the stored blob at offsets 0, 4, 8 and so on, so a partial leak is
  // noticed too: any run of 11 bytes contains one whole piece.
  for (std::size_t at = 0; at + 8 <= blob->size(); at += 4)
    EXPECT_EQ(log.find(blob->substr(at, 8)), std::string::npos) << at;
  qcrypt::ResetForTest();
}

}  // namespace
}  // namespace arest
