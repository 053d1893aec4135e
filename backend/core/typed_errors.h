#pragma once

// Errors that carry a type name, so a failure reaches the page as "Type: message" (the form
// every "error" event and load-status error text uses).

#include <exception>
#include <stdexcept>
#include <string>

namespace kestrane {

class TypedError : public std::runtime_error {
 public:
  TypedError(std::string type_name, const std::string& message)
      : std::runtime_error(message), type_name_(std::move(type_name)) {}
  const std::string& type_name() const noexcept { return type_name_; }
  std::string message() const { return what(); }

 private:
  std::string type_name_;
};

class RuntimeError : public TypedError {
 public:
  explicit RuntimeError(const std::string& message) : TypedError("RuntimeError", message) {}
};

class ValueError : public TypedError {
 public:
  explicit ValueError(const std::string& message) : TypedError("ValueError", message) {}

 protected:
  // For subclasses that report under their own name.
  ValueError(std::string type_name, const std::string& message)
      : TypedError(std::move(type_name), message) {}
};

class FileNotFoundError : public TypedError {
 public:
  explicit FileNotFoundError(const std::string& message)
      : TypedError("FileNotFoundError", message) {}
};

class MemoryError : public TypedError {
 public:
  explicit MemoryError(const std::string& message) : TypedError("MemoryError", message) {}
};

// "Type: message" for any exception: typed errors keep their names, std::bad_alloc reads as
// MemoryError, std::invalid_argument / std::out_of_range / std::domain_error as ValueError and
// everything else as RuntimeError. Never throws.
std::string error_type_name(const std::exception& error) noexcept;
std::string error_text(const std::exception& error) noexcept;
// The text for a thrown value that is not a std::exception.
inline constexpr const char* UNKNOWN_ERROR_TEXT = "RuntimeError: unknown error";
// "Type: message" of the exception being handled; only inside a catch block.
std::string current_error_text() noexcept;

}  // namespace kestrane
