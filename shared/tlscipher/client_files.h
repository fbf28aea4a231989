#pragma once

// Where this server's TLS client files are: the CA file, the server certificate and its key.
// Every client that presents the server's certificate or trusts its CA (coordination store,
// topics, directory, database, dependency checks) finds them here, so that all of them search
// the same places in the same order.

#include <string>
#include <string_view>

namespace tlscipher {

// The copies relative to the working directory, which are preferred to the fixed places
// (kCAFile, kServerCertFile and kServerKeyFile of host_paths.h, under the host root when one is
// set).
inline constexpr std::string_view kCAFileLocal = "certs/rootCAs/SSCert.pem";
inline constexpr std::string_view kCertFileLocal = "certs/servercert.pem";
inline constexpr std::string_view kKeyFileLocal = "certs/serverkey.pem";

// False only when a status query of the path reports that it does not exist (a path through a
// file used as a directory, or one that cannot be examined, counts as present).
bool doesFileExists(const std::string& path);

// The relative path when doesFileExists finds it, else the fixed path under the host root when
// that is found, else the relative path (whose read then fails with its own error).
std::string FindCertFile(std::string_view relative, std::string_view fixed);

struct ClientFiles {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};

// The three files, each looked up on its own with FindCertFile.
ClientFiles FindClientFiles();

}  // namespace tlscipher
