#pragma once

// Pieces the key-pair code and the key state share inside the package.

#include <cstddef>
#include <string>
#include <string_view>

#include "microservices/common/crypt/crypt.h"
#include "shared/platform/text/error.h"

namespace qcrypt {

// Fills out with n random bytes; false when the source failed.
using RandomSource = bool (*)(unsigned char* out, std::size_t n);
// Where the bytes of keys and nonces come from: tests put a failing or scripted source here.
// nullptr restores the system's.
void SetRandomSource(RandomSource source);

}  // namespace qcrypt

namespace qcrypt::detail {

// The system's random source (or the test's stand-in); false when it failed.
bool RandomBytes(unsigned char* out, std::size_t n);

// RSA-OAEP with SHA-256 as OAEP and MGF1 hash and an empty label; failures carry the
// platform's texts ("crypto/rsa: decryption error").
platform::Result<std::string> OaepEncrypt(const RsaKey& public_key, std::string_view data);
platform::Result<std::string> OaepDecrypt(const RsaKey& private_key, std::string_view data);

// A PKCS #1 RSAPublicKey in DER, the whole input; failures carry the platform's parse texts.
platform::Result<RsaKey> ParsePKCS1PublicKey(std::string_view der);
platform::Result<RsaKey> ParsePKCS1PrivateKey(std::string_view der);

// The public half of a private key as a key of its own.
platform::Result<RsaKey> PublicHalf(const RsaKey& private_key);
// Whether public_key is the public half of private_key.
bool IsPublicHalf(const RsaKey& public_key, const RsaKey& private_key);
// Writes the public key file of dir again from a whole private key (logged at info level);
// half is set to that public half whenever it could be made, also when the write fails. The
// failure of the encoding or of the write, logged.
platform::Err WritePublicHalf(std::string_view dir, const RsaKey& private_key, RsaKey* half);

// Empties a buffer that held key material.
void Wipe(std::string& s);

}  // namespace qcrypt::detail
