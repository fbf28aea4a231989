// The dependency checks and the certificate check.

#include "config/common/checks.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "config/api/configrest/handlers.h"
#include "microservices/common/api/rest/body.h"
#include "shared/platform/net/http_client.h"
#include "shared/platform/net/keypair.h"
#include "shared/platform/net/ossl.h"
#include "shared/platform/os/os.h"
#include "shared/qjwt/pem.h"
#include "shared/qlog/qlog.h"

namespace configrest {
namespace {

using platform::Err;

// A failure only when the path, or a directory on it, is missing; a file that is there but
// cannot be read is reported by the read that follows.
Err Missing(const std::string& path) {
  // Stat sets this flag when its error means that nothing is there. Other errors leave it false
  // and are dropped here, so null does not promise a readable file.
  bool missing = false;
  Err err = platform::Stat(path, &missing);
  return missing ? err : nullptr;
}

}  // namespace

// Tries the services in a fixed order: Zookeeper, Kafka, database, Opensearch. The first failure
// is logged and returned, and the later services are not contacted; with both Kafka and the
// database down, the caller hears only of Kafka.
Err validatedependency(rest::ResponseWriter&, rest::Request& r) {
  common::ValidateDependencyRequest req;
  if (Err err = rest::DecodeBody(r, req)) {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpValidate, err}.Errorf(
        "Error decoding the request: %v", err);
    return err;
  }
  if (Err err =
          common::ValidateZKURI(req.ZkUri, req.QelCaCert, req.QelServerCert, req.QelServerKey)) {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpValidate, err}.Errorf(
        "Zookeeper validation failed: %v", err);
    return err;
  }
  if (Err err = common::ValidateKafkaURI(req.KafkaUri, req.KafkaSecureMode, req.QelCaCert,
                                         req.QelServerCert, req.QelServerKey)) {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpValidate, err}.Errorf(
        "Kafka validation failed: %v", err);
    return err;
  }
  // The database has a CA, client certificate and key of its own, where the other three checks
  // share the Qel set.
  if (Err err = common::ValidateDBCred(req.DbUri, req.DbUser, req.DbPass, req.DbSecure,
                                       req.DbClientCA, req.DbClientCert, req.DbClientKey)) {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpValidate, err}.Errorf(
        "Database validation failed: %v", err);
    return err;
  }
  if (Err err = common::ValidateOSURI(req.OsUri, req.OsSecureMode, req.QelCaCert, req.QelServerCert,
                                      req.QelServerKey)) {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpValidate, err}.Errorf(
        "Opensearch validation failed: %v", err);
    return err;
  }
  return nullptr;
}

// Goes from presence to parsing to verification, so that the error names the earliest step that
// failed. The request carries file paths, not certificate text. Success is a null error with
// nothing written.
Err validatecerts(rest::ResponseWriter&, rest::Request& r) {
  common::ValidateCertsRequest req;
  if (Err err = rest::DecodeBody(r, req)) {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpRead, err}.Errorf(
        "Error decoding the request: %v", err);
    return err;
  }
  // The three paths in braces, separated by spaces, such as {a.pem b.pem c.pem}.
  const std::string record =
      "{" + req.QelServerCert + " " + req.QelServerKey + " " + req.QelCaCert + "}";
  platform::Print(record);

  const qlog::LogFields lf{qlog::kModQelConfig, qlog::kOpValidate};
  // The pairs point into req, which must therefore outlive them. Their order decides which absence
  // is reported: with the key and the CA both missing, the key is named.
  const std::pair<const std::string*, const char*> files[] = {
      {&req.QelServerCert, "Qel server cert not found: %v"},
      {&req.QelServerKey, "Qel server key not found: %v"},
      {&req.QelCaCert, "Qel ca cert not found: %v"},
  };
  for (const auto& [path, message] : files) {
    if (Err err = Missing(*path)) {
      lf.Errorf(message, err);
      return err;
    }
  }
  auto cert_text = platform::ReadNamedFile(req.QelServerCert);
  if (!cert_text) {
    lf.Errorf("failed to read certificate: %v", cert_text.error());
    return cert_text.error();
  }
  auto ca_text = platform::ReadNamedFile(req.QelCaCert);
  if (!ca_text) {
    lf.Errorf("failed to read root certificate: %v", ca_text.error());
    return ca_text.error();
  }
  platform::X509StorePtr pool(X509_STORE_new());
  // The null test comes first, since the pool is handed on in the same condition. A count of zero
  // means that the CA file was read but held no usable certificate, which is an error of its own.
  if (!pool || platform::AddPemCertificates(*ca_text, pool.get()) == 0) {
    const std::string text =
        platform::Sprintf("failed to parse root certificate. %v", req.QelCaCert);
    lf.Errorf("%s", text);
    return platform::NewError(text);
  }
  // Only the first PEM block is checked. Further blocks in the server file are not offered as
  // intermediates: the context below is initialised with no extra certificates.
  std::optional<std::string> der = qjwt::FirstPemBlock(*cert_text);
  if (!der) {
    lf.Error("failed to parse certificate PEM");
    return platform::NewError("failed to parse certificate PEM");
  }
  // d2i_X509 moves p past the bytes it consumed, so the start has to be taken from der again for
  // the comparison. With 900 bytes of which the certificate fills 890, p stops ten short of the
  // end and the result is trailing data; a null cert means that nothing could be parsed.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  platform::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  if (!cert || p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
    Err err = platform::NewError(cert ? "x509: trailing data" : "x509: malformed certificate");
    lf.Errorf("failed to parse certificate: %v", err->Error());
    return err;
  }
  // The platform's default verification: now, the pool alone (a chain may end at any of its
  // certificates), no host name, server authentication.
  platform::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  // Set on the pool before the context is initialised, because the context takes over the store's
  // parameters at that moment.
  X509_STORE_set_flags(pool.get(), X509_V_FLAG_PARTIAL_CHAIN);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), pool.get(), cert.get(), nullptr) != 1) {
    Err err = platform::NewError("x509: certificate verification failed");
    lf.Errorf("failed to verify certificate: %v", err->Error());
    return err;
  }
  // Has to follow the initialisation, which would otherwise reset it.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  // Only 1 is success; zero and negative results both fail. The reason and the certificate at
  // fault are read from the context, so it must still be alive here.
  if (X509_verify_cert(ctx.get()) != 1) {
    Err err =
        platform::NewError(platform::X509VerifyText(cert.get(), X509_STORE_CTX_get_error(ctx.get()),
                                                    X509_STORE_CTX_get_current_cert(ctx.get())));
    lf.Errorf("failed to verify certificate: %v", err->Error());
    return err;
  }
  return nullptr;
}

}  // namespace configrest
