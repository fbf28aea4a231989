#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace platform {

// Every failure of the system is an error value: a plain error carries only its text,
// richer kinds (the coded errors of vxterr) derive from this and are found with
// dynamic_cast. Errors never change once built and are shared by reference.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The error's text form.
  virtual std::string Error() const = 0;
};

// No error is the null pointer.
using Err = std::shared_ptr<const ErrorValue>;

// A plain error holding only a text.
Err NewError(std::string text);

// The text of an error, or "<nil>" for none.
std::string ErrorText(const Err& err);

// A value or the error that stopped it from being made.
template <class T>
using Result = std::expected<T, Err>;

inline std::unexpected<Err> Fail(Err err) { return std::unexpected<Err>(std::move(err)); }

}  // namespace platform
