#pragma once
// Error values of the engine: a display text, a debug form and an optional
// cause, thrown as exceptions and caught where a layer adds meaning.
#include <exception>
#include <memory>
#include <string>
#include <system_error>

namespace hv::engine {

class Error;
using ErrorPtr = std::shared_ptr<const Error>;

class Error : public std::exception {
 public:
  explicit Error(std::string message, ErrorPtr cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  ~Error() override = default;

  // Display form: this error's own text.
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  // The next error in the chain, or null.
  const ErrorPtr& cause() const noexcept { return cause_; }
  // Debug form; kinds override it.
  virtual std::string debug() const;
  // The error followed by each of its causes after ": " (the "{:#}" form).
  std::string chain() const;
  // The message, a blank line, "Caused by:" and one indented line per cause.
  std::string long_form() const;
  // True when this error or one of its causes is an I/O error with this code.
  bool has_io_code(std::errc code) const;
  // A copy of this error as a shared value (keeps the dynamic type).
  virtual ErrorPtr clone() const { return std::make_shared<Error>(*this); }
  // Throws this error with its dynamic type.
  [[noreturn]] virtual void rethrow() const { throw *this; }

 protected:
  std::string message_;
  ErrorPtr cause_;
};

// An operating-system I/O error; the display text is the system's message.
class IoError : public Error {
 public:
  explicit IoError(std::error_code code, std::string message = {});
  static IoError from_errno(int err);
  // Unexpected end of file, text "eof".
  static IoError eof();
  const std::error_code& code() const noexcept { return code_; }
  bool is_eof() const noexcept { return eof_; }
  std::string debug() const override;
  ErrorPtr clone() const override { return std::make_shared<IoError>(*this); }
  [[noreturn]] void rethrow() const override { throw *this; }

 private:
  std::error_code code_;
  bool eof_ = false;
};

// Turns any caught exception into an error value.
ErrorPtr error_from(std::exception_ptr e);
// The current exception (inside a catch block) as an error value.
inline ErrorPtr current_error() { return error_from(std::current_exception()); }

// A new error with `context` in front of `cause`.
inline Error context_error(std::string context, ErrorPtr cause) {
  return Error(std::move(context), std::move(cause));
}

// Runs f; any exception it throws is rethrown wrapped in `context`.
template <class F>
auto with_context(const std::string& context, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    throw Error(context, current_error());
  }
}

// Writes a byte count with binary prefixes: "1.50 MiB", "512 bytes".
std::string format_size(unsigned long long bytes);

}  // namespace hv::engine
