/*
 * Builds errors that carry only a text and turns errors into text; the concrete class stays local,
 * so callers see just the ErrorValue interface.
 */
#include "shared/platform/text/error.h"

namespace platform {
namespace {

class PlainError final : public ErrorValue {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

Err NewError(std::string text) { return std::make_shared<PlainError>(std::move(text)); }

std::string ErrorText(const Err& err) { return err ? err->Error() : "<nil>"; }

}  // namespace platform
