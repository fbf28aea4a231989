/*
 * Turns codes into statuses and messages and builds the error objects that carry them. New and the
 * append functions make immutable ErrorT values; the text form and the reply record are both put
 * together on demand from code, message and causes.
 */
#include "shared/vxterr/error.h"

namespace vxterr {

int ErrorCodeT::GetHTTPError() const {
  // Built once, on the first call; the initialisation of a local static is thread-safe.
  static const std::map<std::string, int, std::less<>> statuses = {
      {ErrInputError.text(), 400},         {ErrInvalidInput.text(), 400},
      {ErrInvalidInputFormat.text(), 400}, {ErrInvalidRoleType.text(), 400},
      {ErrMarshallingFailed.text(), 400},  {ErrUnmarshallingFailed.text(), 400},
      {ErrAccessDenied.text(), 401},       {ErrTokenInvalidOrExpired.text(), 401},
      {ErrInvalidDN.text(), 403},          {ErrInvalidUser.text(), 403},
      {ErrDBAccessFailed.text(), 429},     {ErrDBUpdateFailed.text(), 429},
      {ErrS3ConnectionFailed.text(), 429}, {ErrObjectCorrupted.text(), 503},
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
  // New never stores a null cause, but the constructor takes a list as given, so nulls are skipped
  // here.
  for (const auto& cause : orig_errs_)
    if (cause) text += cause->Error();
  return text;
}

std::string ErrorT::Error() const {
  std::string causes = CausesText();
  // Tests the joined text, not the list, so a cause with empty text leaves no trailing ", ".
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
  // The finished text goes in as an argument, so a "%" in it or in the old message is not
  // formatted again. The causes carry over unchanged.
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
  // The cast pointer is borrowed from err, which keeps the object alive during the call.
  if (const CodedError* coded = AsError(err)) return coded->AppendMessageArgs(format, args);
  return std::make_shared<const ErrorT>(ErrUndefined, platform::SprintfArgs(format, args));
}

const CodedError* AsError(const platform::Err& err) {
  // A null err needs no check, because dynamic_cast of a null pointer gives null.
  return dynamic_cast<const CodedError*>(err.get());
}

const PeerServiceError* AsPeerServiceError(const platform::Err& err) {
  return dynamic_cast<const PeerServiceError*>(err.get());
}

}  // namespace vxterr
