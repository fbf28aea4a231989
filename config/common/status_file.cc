/*
 * Reads and replaces the configuration status file. The summary is decoded from what the raw
 * reader returns, so a read failure is logged there and only passed on. Updates share one mutex;
 * readers do not take it and rely on the file being replaced whole.
 */
#include "config/common/status_file.h"

#include <mutex>

#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/platform/os/os.h"
#include "shared/qlog/qlog.h"

namespace common {
namespace {

using platform::Err;

// Updates of the file run one after another.
std::mutex update_mu;

}  // namespace

platform::Result<std::string> ReadConfigStatusFile() {
  const std::string path = platform::HostPath(platform::kConfigStatusFile);
  auto data = platform::ReadFile(path);
  if (!data) {
    bool missing = false;
    // This check only picks the log text; the caller gets the error of the read itself.
    platform::IgnoreError(platform::Stat(path, &missing),
                          "only whether the file is missing matters here");
    if (missing) {
      qlog::Errorf("QEL Config file not found, err: %v\n", data.error());
    } else {
      qlog::Errorf("Error reading QEL Config file, err: %v\n", data.error());
    }
  }
  return data;
}

platform::Result<ConfigStatusSummary> ReadConfigStatusSummary() {
  auto data = ReadConfigStatusFile();
  if (!data) return platform::Fail(data.error());
  ConfigStatusSummary summary;
  if (Err err = platform::JsonUnmarshal(*data, summary)) {
    qlog::Errorf("Unable to unmarshal configuration file, err: %v\n", err);
    return platform::Fail(err);
  }
  return summary;
}

Err UpdateConfigStatusFile(std::string_view content) {
  const std::string path = platform::HostPath(platform::kConfigStatusFile);
  // Taken before the existence check, so no other update through this function falls between check
  // and write.
  std::lock_guard lock(update_mu);
  if (Err err = platform::Stat(path)) {
    qlog::Errorf("QEL Config file not found, err: %v\n", err);
    return err;
  }
  if (Err err = platform::WriteFileWhole(path, content, 0644)) {
    qlog::Errorf("Error writing QEL Config file, err: %v\n", err);
    return err;
  }
  return nullptr;
}

}  // namespace common
