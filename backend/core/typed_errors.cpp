/*
 * Turns an exception into "Type: message" text without throwing. current_error_text rethrows the
 * active exception to inspect it and passes it to error_text, which gets the type from
 * error_type_name.
 */
#include "backend/core/typed_errors.h"

#include <new>

namespace kestrane {

std::string error_type_name(const std::exception& error) noexcept {
  try {
    // Tested first: a TypedError is a std::runtime_error and would otherwise end as
    // "RuntimeError".
    if (const auto* typed = dynamic_cast<const TypedError*>(&error)) return typed->type_name();
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return "MemoryError";
    if (dynamic_cast<const std::invalid_argument*>(&error) != nullptr ||
        dynamic_cast<const std::out_of_range*>(&error) != nullptr ||
        dynamic_cast<const std::domain_error*>(&error) != nullptr) {
      return "ValueError";
    }
    return "RuntimeError";
  } catch (...) {
    return {};
  }
}

std::string error_text(const std::exception& error) noexcept {
  try {
    std::string message = error.what();
    // bad_alloc's own text ("std::bad_alloc") says nothing; Python's MemoryError is empty.
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) message.clear();
    return error_type_name(error) + ": " + message;
  } catch (...) {
    // Reached when building the text itself throws, as when memory runs out.
    return "MemoryError: ";
  }
}

std::string current_error_text() noexcept {
  try {
    // Outside a catch block this would call std::terminate.
    throw;
  } catch (const std::exception& error) {
    return error_text(error);
  } catch (...) {
    return UNKNOWN_ERROR_TEXT;
  }
}

}  // namespace kestrane
