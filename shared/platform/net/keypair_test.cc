/*
 * Checks the four PEM certificate functions against one table of texts. SelfSigned makes real DER
 * certificates, Block wraps bytes under a chosen label, and each case lists the DER strings
 * expected back, in order. The loop runs every text through reading, counting, adding to a store
 * and rewriting, so a function that chose blocks differently from the others would fail on that
 * row.
 */
#include "shared/platform/net/keypair.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace platform {
namespace {

// The DER bytes of a new self-signed P-256 certificate for cn.
std::string SelfSigned(const char* cn) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr x(X509_new());
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(x.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  // 86400 seconds: valid for one day from now.
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // An issuer equal to the subject, with a signature by the certificate's own key, makes it
  // self-signed.
  X509_set_issuer_name(x.get(), name);
  X509_sign(x.get(), key.get(), EVP_sha256());
  unsigned char* out = nullptr;
  const int n = i2d_X509(x.get(), &out);
  // i2d_X509 allocated the buffer; owned frees it after the returned string has been copied from
  // it.
  const OsslBytes owned(out);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// One PEM block of the label around bytes.
std::string Block(const char* label, const std::string& bytes) {
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio(out.get(), label, "", reinterpret_cast<const unsigned char*>(bytes.data()),
                static_cast<long>(bytes.size()));
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Which blocks of a PEM text count as certificates: every pool of trust anchors (the listener's
// client CAs, the certificate check, the directory, database and client connections) takes
// exactly these, through ReadPemCertificates or the three functions built on it.
TEST(ReadPemCertificates, TakesWholeCertificateBlocksOnly) {
  // The two differ in name and key, so a wrong block or a swapped order shows in the DER
  // comparison.
  const std::string a = SelfSigned("a"), b = SelfSigned("b");
  const std::string cert_a = Block("CERTIFICATE", a), cert_b = Block("CERTIFICATE", b);
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> want;
  };
  // Rows that skip a block and still expect b show that reading goes on behind it. In the row that
  // does not decode, cert_b follows too but is not expected, because reading ends there.
  const std::vector<Case> cases = {
      {"nothing", "", {}},
      {"one", cert_a, {a}},
      {"two, with text before and between", "notes\n" + cert_a + "more\n" + cert_b, {a, b}},
      {"a key block is passed over", Block("PRIVATE KEY", "key") + cert_b, {b}},
      {"only the exact label counts",
       Block("TRUSTED CERTIFICATE", a) + Block("X509 CERTIFICATE", a) + Block("certificate", a) +
           cert_b,
       {b}},
      {"bytes behind the certificate", Block("CERTIFICATE", a + "x") + cert_b, {b}},
      {"a second certificate in one block", Block("CERTIFICATE", a + b), {}},
      {"a cut certificate", Block("CERTIFICATE", a.substr(0, a.size() - 1)) + cert_b, {b}},
      {"bytes that are no certificate", Block("CERTIFICATE", "hello") + cert_b, {b}},
      {"a block that does not decode ends the reading",
       cert_a + "-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n" + cert_b,
       {a}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> got;
    for (const PemCertificate& cert : ReadPemCertificates(c.text)) {
      ASSERT_NE(cert.cert, nullptr);
      got.push_back(cert.der);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(CountPemCertificates(c.text), c.want.size());
    X509StorePtr store(X509_STORE_new());
    EXPECT_EQ(AddPemCertificates(c.text, store.get()), c.want.size());
    // 99 is the count of no row, so the rows that expect zero also prove that count is set.
    std::size_t written = 99;
    const std::string again = PemCertificates(c.text, &written);
    EXPECT_EQ(written, c.want.size());
    std::vector<std::string> reread;
    // The rewritten text must read back as the same DER bytes in the same order, with the skipped
    // blocks gone.
    for (const PemCertificate& cert : ReadPemCertificates(again)) reread.push_back(cert.der);
    EXPECT_EQ(reread, c.want);
  }
}

}  // namespace
}  // namespace platform
