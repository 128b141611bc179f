#pragma once
// Errors are values: a fixed English sentence, an optional cause, and a kind that
// callers compare by identity. Wrapping reads "step: cause".
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vorn {

// A kind is a named static object; errors of that kind point at it.
struct ErrorKind {
  const char* name;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, const ErrorKind* kind = nullptr)
      : message_(std::move(message)), kind_(kind) {}
  Error(std::string message, Error cause, const ErrorKind* kind = nullptr)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))), kind_(kind) {}

  // The full text, causes included: "step: cause: root".
  std::string text() const;
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  const ErrorKind* kind() const { return kind_; }

  // True when this error or any cause in its chain has the kind.
  bool is(const ErrorKind& kind) const;
  // The errno carried by a SystemError in the chain, or 0.
  int errnum() const;
  Error& withErrno(int e) { errno_ = e; return *this; }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  const ErrorKind* kind_ = nullptr;
  int errno_ = 0;
};

// "step: cause", keeping the cause's kind reachable through is().
inline Error Wrap(std::string step, Error cause) { return Error(std::move(step), std::move(cause)); }
// An error for a failed system call: "step: strerror(errnum)".
Error SystemError(std::string step, int errnum);

// Either a value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  T valueOr(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

}  // namespace vorn
