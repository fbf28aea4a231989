#pragma once

// PEM certificate files and key pairs, checked before they are handed to a driver, with the
// failure texts that every TLS client of the service reports alike.

#include <openssl/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "shared/platform/net/ossl.h"
#include "shared/platform/text/error.h"

namespace platform {

// One certificate of a PEM text: the certificate and its DER bytes.
struct PemCertificate {
  X509Ptr cert;
  std::string der;
};

// The certificates of PEM text that every pool of trust anchors of the service takes, in order:
// a block counts when its label is exactly "CERTIFICATE" and its bytes are one X.509
// certificate with nothing after it. Other blocks (keys, "TRUSTED CERTIFICATE") and certificate
// blocks that do not parse, or carry bytes behind the certificate, are passed over; reading
// ends at the end of the text or at a block whose base64 does not decode.
std::vector<PemCertificate> ReadPemCertificates(std::string_view pem);

// The number of those certificates.
std::size_t CountPemCertificates(std::string_view pem);

// Adds those certificates to a store of trust anchors; the number added.
std::size_t AddPemCertificates(std::string_view pem, X509_STORE* store);

// Those certificates written again as PEM, for clients that take their trust anchors as text
// and would refuse the whole text for one block that is not a certificate; count (when given)
// is set to their number.
std::string PemCertificates(std::string_view pem, std::size_t* count = nullptr);

// A certificate file and its key file as read, for clients that take them as text.
struct X509KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

// Reads both files (with ReadNamedFile: "open <path>: ...", "read <path>: not a regular file",
// ...), finds a certificate and a private key in them ("tls:
// failed to find any PEM data in certificate input", "... in key input") and checks that they
// match ("tls: private key does not match public key"). On success the texts go to out, when
// given, so that what was checked is what the client uses.
Err LoadX509KeyPair(const std::string& cert_path, const std::string& key_path,
                    X509KeyPair* out = nullptr);

}  // namespace platform
