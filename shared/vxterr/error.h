#pragma once

// The system's coded error: a code naming what failed, the raiser's message and the causes.
// Errors never change once built; adding context makes a new error.

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/platform/text/error.h"
#include "shared/platform/text/format.h"
#include "shared/vxterr/codes.h"

namespace vxterr {

// The message for a code outside the code table.
inline constexpr char kUnknownCodeMessage[] = "Unknown internal error occurred";

// The code table: code text -> user message.
const std::map<std::string, std::string, std::less<>>& CodeMessages();

// The user message of a code, or "Unknown internal error occurred" for a code outside the table.
std::string CodeMessage(const ErrorCodeT& code);

// The record the error reply sends as its "error" object.
struct RestErrorT {
  std::string Code;
  std::string Message;
  std::string Detail;

  template <class V>
  void Fields(V& v) {
    v("code", Code);
    v("message", Message);
    v("detail", Detail);
  }
  void FmtFields(platform::FmtRecord& r) const {
    r("Code", Code);
    r("Message", Message);
    r("Detail", Detail);
  }
};

class CodedError;
// The coded-error interface. (Declared as CodedError because a member of a class cannot share
// the class's name, and every coded error has an Error() method.)
using Error = CodedError;

class CodedError : public platform::ErrorValue {
 public:
  // A new error with the same code and causes whose message is the formatted text, " <-> " and
  // this error's message. With no arguments the format is still processed.
  template <class... A>
  [[nodiscard]] std::shared_ptr<const CodedError> AppendMessage(std::string_view format,
                                                                const A&... args) const {
    const std::array<platform::FmtArg, sizeof...(A)> wrapped{platform::FmtArg(args)...};
    return AppendMessageArgs(format, wrapped);
  }
  [[nodiscard]] virtual std::shared_ptr<const CodedError> AppendMessageArgs(
      std::string_view format, std::span<const platform::FmtArg> args) const = 0;
  // What failed.
  virtual ErrorCodeT Code() const = 0;
  // "code: message" or "code: message, causes".
  std::string Error() const override = 0;
  // The raiser's own message.
  virtual std::string Message() const = 0;
  // Fills all three fields of target: code, the code's user message, and the detail (message,
  // then ", " and the causes when their run-together text is not empty).
  virtual void PopulateRestError(RestErrorT& target) const = 0;
  // The same text as Error().
  virtual std::string String() const = 0;
};

// The error record behind Error.
class ErrorT final : public CodedError {
 public:
  ErrorT(ErrorCodeT code, std::string message, std::vector<platform::Err> orig_errs = {});

  std::shared_ptr<const CodedError> AppendMessageArgs(
      std::string_view format, std::span<const platform::FmtArg> args) const override;
  ErrorCodeT Code() const override { return code_; }
  std::string Error() const override;
  std::string Message() const override { return message_; }
  void PopulateRestError(RestErrorT& target) const override;
  std::string String() const override { return Error(); }

  // The text forms of the causes run together.
  std::string CausesText() const;

 private:
  ErrorCodeT code_;
  std::string message_;
  std::vector<platform::Err> orig_errs_;
};

// Raises or wraps a failure: the cause (if any) becomes the only entry of the cause list.
[[nodiscard]] std::shared_ptr<const ErrorT> New(ErrorCodeT code, std::string message,
                                                platform::Err cause = nullptr);

// Puts a formatted text in front of err's message when err is a coded error; otherwise (a plain
// error, which is dropped, or none) a new "ErrUndefined" error with the formatted text alone.
[[nodiscard]] std::shared_ptr<const CodedError> AppendMsgInErrorArgs(
    const platform::Err& err, std::string_view format, std::span<const platform::FmtArg> args);
template <class... A>
[[nodiscard]] std::shared_ptr<const CodedError> AppendMsgInError(const platform::Err& err,
                                                                 std::string_view format,
                                                                 const A&... args) {
  const std::array<platform::FmtArg, sizeof...(A)> wrapped{platform::FmtArg(args)...};
  return AppendMsgInErrorArgs(err, format, wrapped);
}

// An error relayed from a peer service, answered with its own status and peer text. No type of
// this system implements it; the error reply recognises it all the same.
class PeerServiceError : public platform::ErrorValue {
 public:
  std::string Error() const override = 0;
  virtual int GetHTTPError() const = 0;
  virtual std::string PeerError() const = 0;
};

// The coded error behind err, or nullptr for a plain error or none.
const CodedError* AsError(const platform::Err& err);

// The peer-service error behind err, or nullptr.
const PeerServiceError* AsPeerServiceError(const platform::Err& err);

}  // namespace vxterr
