#pragma once

// Installation of the CA certificate, the server certificate and the server key at the fixed
// places the listener, the token keys and the clients of the service read them from, with the
// re-wrap of the stored QEL key around a change of an installed file.
//
// The whole-configuration apply installs the files twice per request. The certificate-pass flag
// (process-wide) carries what the first pass did to the second: while a QEL key is stored, the
// first pass loads the key and holds changed files back, the second re-wraps the key under the
// key pair and only then writes them.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/platform/text/error.h"

namespace common {

// Copies ca_file, cert_file and key_file (paths on the host; an empty one, or one that already
// is its installed file, is skipped) byte for byte over the installed files, in that order,
// stopping at the first failure, which it returns. Each source is read with
// platform::ReadNamedFile (a regular file of at most 1 MiB). Each file is written whole (a
// temporary file beside it, then a rename): a new file gets mode 0000, an existing one keeps its
// mode, and the installed key is set to 0600 whenever its step ends without error.
//
// The server certificate and key are put aside while the files are copied and then replace the
// installed pair together (InstallServerPair); the CA file is written as it is copied.
//
// An installed file counts as changed when it is not empty, differs from its source, and a
// wrapped QEL key is stored. With the certificate-pass flag clear, the first changed file loads
// the key pair and the QEL key, changed files are not written, and the flag is set at the end;
// with the flag set, the first changed file loads the key pair and re-wraps the QEL key (stored
// anew in "qelkey" and the key file), changed files are written, and the flag is cleared at the
// end. The flag changes only at the end of a call without error in which a changed file was met.
//
// Runs under the key-state lock (the caller's hold when it has one), then the flag's own lock,
// so calls from several requests run one after another.
platform::Err copyCerts(std::string_view ca_file, std::string_view cert_file,
                        std::string_view key_file);

// A new server certificate and key, to be installed together; an empty text leaves that file as
// installed.
struct ServerPair {
  std::string cert;
  std::string key;
};

// Installs a server certificate and key so that wherever the process is cut short, it starts
// again with a matching pair, the old one or the new: each new file is written whole beside its
// installed one (".servercert.pem.new", ".serverkey.pem.new"; the key with mode 0600), the new
// pair is checked, the installation is recorded (platform::kServerPairRecord), the new files are
// renamed over the installed ones, and the record is removed. A file whose content is installed
// already is left alone. A pair that does not match is refused ("tls: private key does not
// match public key") and changes nothing.
platform::Err InstallServerPair(const ServerPair& pair);

// At start, before the listener loads the certificate: finishes an installation that was
// recorded (its new files whole and matching: both installed) or undoes one that was not (the
// installed pair kept, the new files removed), and logs which pair the service starts with.
void FinishServerPairInstall();
// The files of an installation under way (the new files and the record), whose own temporary
// files the start-up sweep removes.
std::vector<std::string> ServerPairFiles();

// The key operations copyCerts uses (the key material's by default). Tests replace them, for
// example with a fake that records their order; empty members restore the real ones.
struct CertKeyOps {
  std::function<bool()> HasQELEncKey;
  std::function<platform::Err(std::string_view dir)> InitKeys;
  std::function<platform::Err()> InitQELKeys;
  std::function<platform::Err()> ReWrapQELKey;
};
void SetCertKeyOps(CertKeyOps ops);

}  // namespace common
