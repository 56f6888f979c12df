// Errors are values across module boundaries: a Result holds either a value or an error, which is a
// code and a text. Callers branch on the code; the text is for logs and records.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace base {

// The codes callers branch on. Subsystems whose callers tell more kinds apart keep their own codes
// (for example remote_config::apiConfigError, net::HttpErrorKind).
enum class ErrorCode {
  unknown,            // any other failure: see the text
  help_requested,     // the command line asked for the usage text
  canceled,           // the Context was canceled
  deadline_exceeded,  // the Context's deadline passed
};

struct Error {
  std::string text;
  ErrorCode code = ErrorCode::unknown;
};

inline Error err(std::string text) { return Error{std::move(text)}; }
inline Error err(ErrorCode code, std::string text) { return Error{std::move(text), code}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error e) : error_(std::move(e.text)), code_(e.code) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  const std::string& error() const { return error_; }
  ErrorCode code() const { return code_; }

 private:
  std::optional<T> value_;
  std::string error_;
  ErrorCode code_ = ErrorCode::unknown;
};

// Status: success or an error text.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : failed_(true), error_(std::move(e.text)), code_(e.code) {}  // NOLINT(google-explicit-constructor)
  static Status success() { return Status(); }
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }
  ErrorCode code() const { return code_; }

 private:
  bool failed_ = false;
  std::string error_;
  ErrorCode code_ = ErrorCode::unknown;
};

}  // namespace base
