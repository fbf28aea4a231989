#pragma once

// PEM certificate files and key pairs, read with the checks and failure texts of Go's
// crypto/tls and crypto/x509, for the clients that check files before they hand them to a
// driver.

#include <cstddef>
#include <string>
#include <string_view>

#include "shared/platform/error.h"

namespace platform {

// The number of certificates in PEM text that a certificate pool would take (blocks that are
// not certificates, or do not parse, are skipped, as AppendCertsFromPEM does).
std::size_t CountPemCertificates(std::string_view pem);

// Go's tls.LoadX509KeyPair: both files read ("open <path>: ..."), a certificate and a private
// key found ("tls: failed to find any PEM data in certificate input", "... in key input") and
// matching ("tls: private key does not match public key").
Err LoadX509KeyPair(const std::string& cert_path, const std::string& key_path);

}  // namespace platform
