#pragma once

// PEM certificate files and key pairs, checked before they are handed to a driver, with the
// failure texts that every TLS client of the service reports alike.

#include <openssl/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "shared/platform/text/error.h"

namespace platform {

// The number of certificates in PEM text that a pool of trust anchors takes: blocks that are
// not certificates, or do not parse, are skipped.
std::size_t CountPemCertificates(std::string_view pem);

// Adds those certificates of PEM text to a store of trust anchors; the number added.
std::size_t AddPemCertificates(std::string_view pem, X509_STORE* store);

// Those certificates of PEM text, written again as PEM, for clients that take their trust
// anchors as text and would refuse the whole text for one block that is not a certificate.
std::string PemCertificates(std::string_view pem);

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
