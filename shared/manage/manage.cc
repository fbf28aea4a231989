#include "shared/manage/manage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "shared/manage/xml.h"
#include "shared/platform/os/fd.h"
#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/platform/os/os.h"
#include "shared/qlog/qlog.h"
#include "shared/vxterr/error.h"

namespace manage {
namespace {

constexpr std::size_t kReadChunk = 4096;

platform::Err PathError(std::string_view op, const std::string& path, int errnum) {
  return platform::NewError(platform::OsErrorText(op, path, errnum));
}

// One exchange: the header and the request go in as a single write, since the service takes
// each write as one request; the reply is then read from the start of the same open file.
platform::Result<std::string> doCmdRequest(const std::string& commandFile,
                                           std::string_view operation, std::string_view request,
                                           std::string_view header) {
  int fd;
  do {
    fd = ::open(commandFile.c_str(), O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    platform::Err err = PathError("open", commandFile, errno);
    qlog::LogFields{qlog::kModUplAgent, operation, err}.Errorf("Open file %s failed, error = %s",
                                                               commandFile, err);
    return platform::Fail(err);
  }
  const platform::UniqueFd owned(fd);

  std::string data;
  data.reserve(header.size() + request.size());
  data.append(header).append(request);
  ssize_t written;
  do {
    written = ::write(fd, data.data(), data.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    platform::Err err = PathError("write", commandFile, errno);
    qlog::LogFields{qlog::kModUplAgent, operation, err}.Errorf("write file %s failed, error = %s",
                                                               commandFile, err);
    return platform::Fail(err);
  }
  if (static_cast<std::size_t>(written) < data.size()) {
    qlog::LogFields{qlog::kModUplAgent, operation}.Errorf("%s: %s, written: %d, requested: %d",
                                                          "Error writing request to file",
                                                          commandFile, written, data.size());
    return platform::Fail(vxterr::New(vxterr::ErrInternalError, "Error writing request to file"));
  }

  ::lseek(fd, 0, SEEK_SET);

  std::string reply;
  char chunk[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      platform::Err err = PathError("read", commandFile, errno);
      qlog::LogFields{qlog::kModUplAgent, operation, err}.Errorf("read file %s failed, error = %s",
                                                                 commandFile, err);
      return platform::Fail(err);
    }
    if (n == 0) break;
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  return reply;
}

// The inner XML of the reply element, or the reader's error with the whole reply in the log.
platform::Result<std::string> DecodeReply(const std::string& reply, std::string_view element,
                                          std::string_view operation, qlog::FormatString failure) {
  platform::Result<XmlDocument> doc = DecodeXml(reply, element);
  if (!doc) {
    qlog::LogFields{qlog::kModUplAgent, operation, doc.error()}.Errorf(failure, doc.error(), reply);
    return platform::Fail(doc.error());
  }
  return std::string(doc->InnerXml(doc->Root()));
}

}  // namespace

platform::Result<std::string> DoVRKRequest(std::string_view operation, std::string_view innerXML) {
  std::string request = "<vrkRequest>" + std::string(innerXML) + "</vrkRequest>";
  qlog::LogFields{qlog::kModUplAgent, operation}.Infof("Sending request %s", request);
  platform::Result<std::string> reply = doCmdRequest(
      platform::HostPath(platform::kStorageCommandFile), operation, request, kCommandHeader);
  if (!reply) return reply;
  return DecodeReply(*reply, "vrkReply", operation, "Error decoding vrk reply, err: %s, data: %s");
}

platform::Result<std::string> DoHLMRequest(const std::string& commandFile,
                                           std::string_view operation, std::string_view innerXML) {
  std::string request = "<hlmRequest>" + std::string(innerXML) + "</hlmRequest>";
  platform::Result<std::string> reply =
      doCmdRequest(commandFile, operation, request, kCommandHeader);
  if (!reply) return reply;
  return DecodeReply(*reply, "hlmReply", operation, "Error decoding hlm reply, err: %s, data: %s");
}

}  // namespace manage
