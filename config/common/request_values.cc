#include "config/common/request_values.h"

#include <string>

#include "shared/platform/os/env.h"
#include "shared/qlog/qlog.h"
#include "shared/vxterr/error.h"

namespace common {
namespace {

bool IsControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F in UTF-8 (request bodies are UTF-8 once decoded).
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// Why the value breaks the rule, "" when it does not. The bound and the line rule are the
// environment table's, so that a value this passes is one the table takes.
std::string_view Fault(ValueRule rule, std::string_view value) {
  if (rule == ValueRule::kPrintable && IsControl(value)) return "holds a control character";
  if (std::string_view fault = platform::EnvValueFault(value); !fault.empty()) return fault;
  if (rule == ValueRule::kPlainArgument && value.starts_with('-')) return "begins with \"-\"";
  return "";
}

}  // namespace

platform::Err CheckRequestValues(ValueRule rule, std::initializer_list<RequestValue> values) {
  for (const RequestValue& v : values) {
    std::string_view fault = Fault(rule, v.value);
    if (fault.empty()) continue;
    platform::Err err =
        vxterr::New(vxterr::ErrInvalidInput,
                    "Invalid " + std::string(v.key) + ": the value " + std::string(fault));
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpValidate, err}.Error(err);
    return err;
  }
  return nullptr;
}

}  // namespace common
