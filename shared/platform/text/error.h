#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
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

// An error, shared by reference; no error is the null pointer. A call's error is never dropped
// without a word: a caller that has no use for it says why with IgnoreError.
class [[nodiscard]] Err : public std::shared_ptr<const ErrorValue> {
 public:
  using std::shared_ptr<const ErrorValue>::shared_ptr;
  Err() = default;
  Err(std::shared_ptr<const ErrorValue> e) noexcept  // NOLINT(google-explicit-constructor)
      : std::shared_ptr<const ErrorValue>(std::move(e)) {}
};

// A plain error holding only a text.
Err NewError(std::string text);

// The text of an error, or "<nil>" for none.
std::string ErrorText(const Err& err);

// A value or the error that stopped it from being made; like Err, never dropped without a word.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Err> {
 public:
  using std::expected<T, Err>::expected;
  Result(std::expected<T, Err> r)  // NOLINT(google-explicit-constructor)
      : std::expected<T, Err>(std::move(r)) {}
};

inline std::unexpected<Err> Fail(Err err) { return std::unexpected<Err>(std::move(err)); }

// Drops the error of a call whose failure does not matter where it is made; why says, for the
// reader, why it does not (the caller has logged it, the step is best effort, ...).
inline void IgnoreError(const Err& /*err*/, std::string_view /*why*/) {}
template <class T>
void IgnoreError(const Result<T>& /*result*/, std::string_view /*why*/) {}

}  // namespace platform
