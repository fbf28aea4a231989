#pragma once

#include <string>
#include <string_view>

#include "shared/platform/text/error.h"

// Requests to the host's storage and cluster services through their command files: the request
// is written into the open file and the service's reply is read back from the same open file.
namespace manage {

// Written in front of every request, in the same write.
inline constexpr std::string_view kCommandHeader =
    "<virtualIO><datastream name=\"command\"/></virtualIO>";

// Sends <vrkRequest>innerXML</vrkRequest> to the storage service and returns the inner XML of
// its <vrkReply>. operation is the log call's operation word.
platform::Result<std::string> DoVRKRequest(std::string_view operation, std::string_view innerXML);

// Sends <hlmRequest>innerXML</hlmRequest> through the cluster command file commandFile (a path
// as it is to be opened) and returns the inner XML of its <hlmReply>.
platform::Result<std::string> DoHLMRequest(const std::string& commandFile,
                                           std::string_view operation, std::string_view innerXML);

}  // namespace manage
