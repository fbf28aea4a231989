#pragma once

// The configuration status file: the status record a client stores, kept byte for byte as sent
// and read back whole or as a short summary. The service never creates the file.

#include <string>
#include <string_view>

#include "shared/platform/json/json.h"
#include "shared/platform/text/error.h"

namespace common {

// The four members of the status file that the summary reports.
struct ConfigStatusSummary {
  bool QelConfigSuccess = false;
  std::string ConfigType;
  std::string GatewayAddress;
  std::string Qelsserver;

  template <class V>
  void Fields(V& v) {
    v("qelConfigSuccess", QelConfigSuccess);
    v("configType", ConfigType);
    v("gatewayAddress", GatewayAddress, platform::kJsonOmitEmpty);
    v("qelserver", Qelsserver, platform::kJsonOmitEmpty);
  }
};

// The file's bytes. A missing file logs "QEL Config file not found, err: ...", any other read
// failure "Error reading QEL Config file, err: ..."; both return the file error.
platform::Result<std::string> ReadConfigStatusFile();

// The file decoded leniently into the summary (member names ignoring case, other members
// ignored, null leaving a field empty). Read failures as ReadConfigStatusFile; content that is
// not one JSON object of the right member types logs "Unable to unmarshal configuration file,
// err: ..." and returns the decoding error.
platform::Result<ConfigStatusSummary> ReadConfigStatusSummary();

// Replaces the file's content with content, unchecked. The file must exist already: a missing
// or unexaminable file logs "QEL Config file not found, err: ..." and returns its error without
// creating it. The new content is written whole (readers see the old or the new file, never a
// part), the file keeps its mode and owner, and updates run one at a time. A failed write logs
// "Error writing QEL Config file, err: ..." and leaves the file as it was.
platform::Err UpdateConfigStatusFile(std::string_view content);

}  // namespace common
