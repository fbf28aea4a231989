/*
 * Checks LDAP error text, the PEM certificate pool and the filter matcher with tables of inputs
 * and expected results, then a fake directory through a connection dialled to it. The directory
 * tests share a fixture that stores two entries and dials before each test. They act through the
 * connection and read the outcome back from the directory's own records, such as stored entries,
 * connection states and call counts.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "shared/qldap/conn.h"
#include "shared/qldap/fake_conn.h"
#include "tests/fixtures/files.h"

namespace qldap {
namespace {

TEST(LdapError, TextCarriesCodeNameAndDetail) {
  const struct {
    int code;
    std::string detail;
    std::string want;
  } cases[] = {
      {49, "", R"(LDAP Result Code 49 "Invalid credentials")"},
      {32, "no entry", R"(LDAP Result Code 32 "No such object": no entry)"},
      {50, "", R"(LDAP Result Code 50 "Insufficient access")"},
      {200, kConnectionClosed, R"(LDAP Result Code 200 "Network Error": ldap: connection closed)"},
  };
  for (const auto& c : cases) {
    platform::Err err = NewLdapError(c.code, c.detail);
    EXPECT_EQ(err->Error(), c.want);
    EXPECT_EQ(ResultCode(err), c.code);
  }
  // A plain error and no error at all both give -1, so this code alone does not tell failure from
  // success.
  EXPECT_EQ(ResultCode(platform::NewError("plain")), -1);
  EXPECT_EQ(ResultCode(nullptr), -1);
}

// Certificates made by openssl for this test, once.
class Pem : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qel-qldap-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // Leaves a.key, a.crt, b.key and b.crt in dir_. The "exit 1" stops at the first failure;
    // otherwise a failed "a" would be hidden by a successful "b".
    const std::string cmd =
        "cd " + dir_ +
        " && for n in a b; do openssl req -x509 -newkey rsa:2048 -nodes -keyout $n.key"
        " -out $n.crt -days 1 -subj /CN=$n >/dev/null 2>&1 || exit 1; done";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  static std::string Read(const std::string& name) { return qeltest::ReadFile(dir_ + "/" + name); }
  static inline std::string dir_;
};

TEST_F(Pem, TrustPoolKeepsCertificatesOnly) {
  const std::string a = Read("a.crt"), b = Read("b.crt"), key = Read("a.key");
  // The damaged case drops 60 characters from inside the first certificate but keeps its BEGIN and
  // END lines, so a block is present yet must count as 0.
  const struct {
    std::string name;
    std::string text;
    int want;
  } cases[] = {
      {"one certificate", a, 1},
      {"two, with text and a key around them", "notes\n" + a + key + "more\n" + b, 2},
      {"a private key only", key, 0},
      {"nothing", "", 0},
      {"a damaged certificate", a.substr(0, 200) + a.substr(260), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrustPool pool = TrustPool::FromPEM(c.text);
    EXPECT_EQ(pool.size(), c.want);
    EXPECT_EQ(pool.pem().find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(pool.pem().empty(), c.want == 0);
  }
  // The pool re-reads as the same certificates.
  TrustPool two = TrustPool::FromPEM(a + b);
  EXPECT_EQ(TrustPool::FromPEM(two.pem()).pem(), two.pem());
}

Entry Ou() {
  return Entry{"ou=Servers,dc=example,dc=org",
               {{"objectClass", {"top", "organizationalUnit"}},
                {"ou", {"servers"}},
                {"qelhost-info", {"{}"}}}};
}

// Names and values match whatever their case: "OrganizationalUnit" finds the stored
// "organizationalUnit". An absent attribute makes its term false, not an error, as uidnumber does
// here.
TEST(MatchFilter, FormsOfTheProductsSearches) {
  const struct {
    std::string filter;
    bool want;
  } cases[] = {
      {"(objectclass=*)", true},
      {"(objectClass=OrganizationalUnit)", true},
      {"(|(objectClass=Organization)(objectClass=OrganizationalUnit)(objectClass=RDXServer))",
       true},
      {"(|(objectClass=Organization)(objectClass=RDXServer))", false},
      {"(&(ou=servers)(qelhost-info=*))", true},
      {"(&(ou=servers)(uidnumber=*))", false},
      {"(!(ou=other))", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto got = MatchFilter(Ou(), c.filter);
    ASSERT_TRUE(got) << got.error()->Error();
    EXPECT_EQ(*got, c.want);
  }
  // Malformed filters must give an error. A result holding false still converts to true, so a mere
  // "no match" would fail this check.
  for (std::string bad : {"", "objectclass=*", "(objectclass=*", "(|)", "(=x)", "(a=b))"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(MatchFilter(Ou(), bad));
  }
}

class Fake : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_->Put(Ou());
    dir_->Put(Entry{"uid=admin,dc=example,dc=org", {{"uidNumber", {"1001"}}}}, "secret");
    // Uses the directory's dialer directly, so no process-wide dialer has to be restored
    // afterwards.
    auto c = dir_->MakeDialer()("127.0.0.1:636", DialOptions{});
    ASSERT_TRUE(c);
    conn_ = *c;
  }
  std::shared_ptr<FakeDirectory> dir_ = std::make_shared<FakeDirectory>();
  // The test's only owner of the connection once SetUp returns; HooksAndClose relies on this when
  // it resets the pointer and expects the connection to close.
  std::shared_ptr<Conn> conn_;
};

// An unknown name gets the same code as a wrong password, and an empty password is refused, not
// taken as an anonymous bind.
TEST_F(Fake, BindChecksThePassword) {
  EXPECT_EQ(ResultCode(conn_->Bind("uid=admin,dc=example,dc=org", "wrong")), kInvalidCredentials);
  EXPECT_EQ(ResultCode(conn_->Bind("uid=admin,dc=example,dc=org", "")), kInvalidCredentials);
  EXPECT_EQ(ResultCode(conn_->Bind("uid=nobody,dc=example,dc=org", "secret")), kInvalidCredentials);
  EXPECT_EQ(conn_->Bind("UID=Admin,dc=example,dc=org", "secret"), nullptr);
  // The state holds the name as stored, not as typed in the bind.
  EXPECT_EQ(dir_->ConnStates().at(0).bound, "uid=admin,dc=example,dc=org");
}

TEST_F(Fake, SearchReturnsRequestedAttributesAsStored) {
  auto got =
      conn_->SearchBase("uid=admin,dc=example,dc=org", "(objectclass=*)", {"cn", "uidnumber"});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  // The entry has no "cn", so that request is left out of the answer and one attribute remains.
  ASSERT_EQ(got->at(0).attributes.size(), 1u);
  EXPECT_EQ(got->at(0).attributes[0].name, "uidNumber");
  EXPECT_EQ(got->at(0).Find("uidnumber"), nullptr);  // names compare exactly in Find
  ASSERT_NE(got->at(0).Find("uidNumber"), nullptr);

  // An existing base that the filter rejects is a success with no entries; a missing base is an
  // error.
  auto none = conn_->SearchBase(Ou().dn, "(objectClass=RDXServer)", {"qelhost-info"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(
      ResultCode(conn_->SearchBase("ou=gone,dc=example,dc=org", "(objectclass=*)", {}).error()),
      kNoSuchObject);
}

// The steps share one entry and depend on their order: the second delete fails because the first
// removed the attribute, which in turn lets the last add succeed.
TEST_F(Fake, ModifyFollowsTheServersRules) {
  using Op = Modification::Op;
  const std::string dn = Ou().dn;
  const struct {
    std::string name;
    Modification change;
    int want_code;  // 0: success
    std::vector<std::string> want_values;
  } steps[] = {
      {"add to a held attribute",
       {Op::kAdd, "qelhost-info", {"x"}},
       kAttributeOrValueExists,
       {"{}"}},
      {"replace", {Op::kReplace, "QELHOST-INFO", {"y"}}, 0, {"y"}},
      {"delete", {Op::kDelete, "qelhost-info", {}}, 0, {}},
      {"delete again", {Op::kDelete, "qelhost-info", {}}, kNoSuchAttribute, {}},
      {"add when missing", {Op::kAdd, "qelhost-info", {"z"}}, 0, {"z"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    platform::Err err = conn_->Modify(dn, {s.change});
    // ResultCode gives -1 for success, so rows wanting 0 pass here by construction and are really
    // checked by the null test below.
    EXPECT_EQ(s.want_code == 0 ? 0 : ResultCode(err), s.want_code);
    if (s.want_code == 0) {
      EXPECT_EQ(err, nullptr);
    }
    auto e = dir_->Get(dn);
    ASSERT_TRUE(e);
    const Attribute* a = nullptr;
    // Accepts both spellings because the replace step sends the name in capitals. With no match
    // the values count as empty, which is what the delete rows want.
    for (const auto& at : e->attributes)
      if (at.name == "qelhost-info" || at.name == "QELHOST-INFO") a = &at;
    EXPECT_EQ(a ? a->values : std::vector<std::string>{}, s.want_values);
  }
  EXPECT_EQ(ResultCode(conn_->Modify("ou=gone,dc=example,dc=org",
                                     {{Op::kReplace, "qelhost-info", {"x"}}})),
            kNoSuchObject);
}

TEST_F(Fake, HooksAndClose) {
  // An empty error from the hook lets the operation go ahead; this one refuses the change only
  // while the connection is unbound.
  dir_->InjectError([](std::string_view op, std::string_view dn, std::string_view bound) {
    if (op == "modify" && dn == "ou=Servers,dc=example,dc=org" && bound.empty())
      return NewLdapError(kInsufficientAccessRights, "");
    return platform::Err();
  });
  auto change = std::vector<Modification>{{Modification::Op::kReplace, "ou", {"s"}}};
  EXPECT_EQ(ResultCode(conn_->Modify(Ou().dn, change)), kInsufficientAccessRights);
  ASSERT_EQ(conn_->Bind("uid=admin,dc=example,dc=org", "secret"), nullptr);
  EXPECT_EQ(conn_->Modify(Ou().dn, change), nullptr);
  // The refused call counts too: one refused plus one accepted makes 2.
  EXPECT_EQ(dir_->Calls("modify"), 2);

  std::weak_ptr<Conn> weak = conn_;
  conn_.reset();  // the last owner lets go: the connection closes
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(dir_->ConnStates().at(0).closed);

  auto again = dir_->MakeDialer()("127.0.0.1:636", DialOptions{});
  ASSERT_TRUE(again);
  (*again)->Close();
  // Comparing the whole text checks both the code and the detail of the error.
  EXPECT_EQ((*again)->Bind("uid=admin,dc=example,dc=org", "secret")->Error(),
            NewLdapError(kNetworkError, kConnectionClosed)->Error());
  EXPECT_EQ(dir_->Dials().size(), 2u);
}

}  // namespace
}  // namespace qldap
