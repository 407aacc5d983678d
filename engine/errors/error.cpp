/*
 * Walks cause chains to print or search them, and turns foreign exceptions into error values. An
 * error owns its cause through a shared pointer, so each walk follows cause() until null.
 * error_from() is the way in from the standard library: it keeps the engine's own types and maps
 * others to IoError or a plain Error.
 */
#include "engine/errors/error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace hv::engine {

// Recursive through the virtual debug(), so each cause prints in the form of its own type.
std::string Error::debug() const {
  std::string out = "Error(\"" + message_ + "\")";
  if (cause_) out += " caused by " + cause_->debug();
  return out;
}

std::string Error::chain() const {
  std::string out = message_;
  for (const Error* e = cause_.get(); e; e = e->cause().get()) {
    out += ": ";
    out += e->message();
  }
  return out;
}

std::string Error::long_form() const {
  std::string out = message_;
  if (!cause_) return out;
  out += "\n\nCaused by:";
  int count = 0;
  // Counted first because numbers appear only with two or more causes: one cause prints bare, two
  // print as "0: " and "1: ".
  for (const Error* e = cause_.get(); e; e = e->cause().get()) ++count;
  int i = 0;
  for (const Error* e = cause_.get(); e; e = e->cause().get(), ++i) {
    out += "\n    ";
    if (count > 1) out += std::to_string(i) + ": ";
    out += e->message();
  }
  return out;
}

bool Error::has_io_code(std::errc code) const {
  for (const Error* e = this; e; e = e->cause().get()) {
    if (auto io = dynamic_cast<const IoError*>(e)) {
      // By condition: a system-category code matches its errno's generic one.
      if (io->code() == std::make_error_condition(code)) return true;
    }
  }
  return false;
}

IoError::IoError(std::error_code code, std::string message)
    : Error(message.empty() ? code.message() : std::move(message)), code_(code) {}

IoError IoError::from_errno(int err) {
  return IoError(std::error_code(err, std::generic_category()));
}

IoError IoError::eof() {
  // The explicit text replaces the category's message. The code is the generic io_error, so only
  // is_eof() tells this from a real one.
  IoError e(std::make_error_code(std::errc::io_error), "eof");
  e.eof_ = true;
  return e;
}

std::string IoError::debug() const {
  if (eof_) return "Custom { kind: UnexpectedEof, error: \"eof\" }";
  return "Os { code: " + std::to_string(code_.value()) + ", message: \"" + message_ + "\" }";
}

ErrorPtr error_from(std::exception_ptr e) {
  // Rethrowing is how the stored exception's type is recovered. Handlers run from derived to base;
  // std::exception first would hide the rest.
  if (!e) return nullptr;
  try {
    std::rethrow_exception(e);
  } catch (const Error& err) {
    return err.clone();
  } catch (const std::system_error& err) {
    return std::make_shared<IoError>(err.code());
  } catch (const std::bad_alloc&) {
    return std::make_shared<Error>("out of memory");
  } catch (const std::exception& err) {
    return std::make_shared<Error>(err.what());
  } catch (...) {
    return std::make_shared<Error>("unknown error");
  }
}

std::string format_size(unsigned long long bytes) {
  static const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  // 1572864 bytes is divided twice, to 1536 and then 1.5, and prints "1.50 MiB". At least one
  // division happens here, so u is a valid index.
  double v = static_cast<double>(bytes);
  int u = -1;
  while (v >= 1024.0 && u < 5) {
    v /= 1024.0;
    ++u;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.2f %s", v, units[u]);
  return buf;
}

}  // namespace hv::engine
