#include "shared/vxterr/error.h"

namespace vxterr {

int ErrorCodeT::GetHTTPError() const {
  static const std::map<std::string, int, std::less<>> statuses = {
      {ErrInputError, 400},         {ErrInvalidInput, 400},          {ErrInvalidInputFormat, 400},
      {ErrInvalidRoleType, 400},    {ErrMarshallingFailed, 400},     {ErrUnmarshallingFailed, 400},
      {ErrAccessDenied, 401},       {ErrTokenInvalidOrExpired, 401}, {ErrInvalidDN, 403},
      {ErrInvalidUser, 403},        {ErrDBAccessFailed, 429},        {ErrDBUpdateFailed, 429},
      {ErrS3ConnectionFailed, 429}, {ErrObjectCorrupted, 503},
  };
  auto it = statuses.find(code_);
  return it == statuses.end() ? 500 : it->second;
}

std::string CodeMessage(const ErrorCodeT& code) {
  const auto& table = CodeMessages();
  auto it = table.find(code.text());
  return it == table.end() ? kUnknownCodeMessage : it->second;
}

ErrorT::ErrorT(ErrorCodeT code, std::string message, std::vector<platform::Err> orig_errs)
    : code_(std::move(code)), message_(std::move(message)), orig_errs_(std::move(orig_errs)) {}

std::string ErrorT::CausesText() const {
  std::string text;
  for (const auto& cause : orig_errs_)
    if (cause) text += cause->Error();
  return text;
}

std::string ErrorT::Error() const {
  std::string causes = CausesText();
  if (causes.empty()) return platform::Sprintf("%s: %s", code_.text(), message_);
  return platform::Sprintf("%s: %s, %s", code_.text(), message_, causes);
}

void ErrorT::PopulateRestError(RestErrorT& target) const {
  target.Code = code_.text();
  target.Message = CodeMessage(code_);
  std::string causes = CausesText();
  target.Detail = causes.empty() ? message_ : platform::Sprintf("%s, %s", message_, causes);
}

std::shared_ptr<const CodedError> ErrorT::AppendMessageArgs(
    std::string_view format, std::span<const platform::FmtArg> args) const {
  std::string text = platform::SprintfArgs(format, args);
  return std::make_shared<const ErrorT>(code_, platform::Sprintf("%s <-> %s", text, message_),
                                        orig_errs_);
}

std::shared_ptr<const ErrorT> New(ErrorCodeT code, std::string message, platform::Err cause) {
  std::vector<platform::Err> causes;
  if (cause) causes.push_back(std::move(cause));
  return std::make_shared<const ErrorT>(std::move(code), std::move(message), std::move(causes));
}

std::shared_ptr<const CodedError> AppendMsgInErrorArgs(const platform::Err& err,
                                                       std::string_view format,
                                                       std::span<const platform::FmtArg> args) {
  if (const CodedError* coded = AsError(err)) return coded->AppendMessageArgs(format, args);
  return std::make_shared<const ErrorT>(ErrUndefined, platform::SprintfArgs(format, args));
}

const CodedError* AsError(const platform::Err& err) {
  return dynamic_cast<const CodedError*>(err.get());
}

const PeerServiceError* AsPeerServiceError(const platform::Err& err) {
  return dynamic_cast<const PeerServiceError*>(err.get());
}

}  // namespace vxterr
