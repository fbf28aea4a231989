#pragma once

// The origin rule of the listener: a cross-origin caller is admitted when the host of its
// Origin is one of the names of the server certificate.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/platform/text/error.h"

namespace cors {

// The allowed-origin test handed to the cross-origin handler.
using OriginTest = std::function<bool(std::string_view origin)>;

// The names of the certificate in the first PEM block of the file: its DNS names as written,
// then its IP addresses as text, then the subject's common name when not empty.
platform::Result<std::vector<std::string>> getCertDNSNames(const std::string& path);

// The origin test over the names of the certificate at path. When the names cannot be read
// it writes "Failed to parse server certificate: <err>" to standard error and ends the process
// with status 1.
OriginTest GetCORSOptions(const std::string& path);

// The origin test over a fixed set of names: the Origin value is parsed as a URL, and its
// host without port or brackets, lower-cased, must be one of the names exactly.
OriginTest OriginTestFor(std::vector<std::string> names);

// The host part of an Origin value ("" when it has none); fails when the value is not a URL.
platform::Result<std::string> OriginHostname(std::string_view origin);

}  // namespace cors
