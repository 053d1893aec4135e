#pragma once

// Failure texts of the app: a short summary, a blank line, "Technical details: " and the
// detail. The error screen shows the summary; the details go to the Details alert.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrane {

inline constexpr std::string_view TECHNICAL_DETAILS_MARKER = "\n\nTechnical details:";
inline constexpr std::size_t LOG_TAIL_BYTES = 4000;
inline constexpr std::string_view NO_LOG_OUTPUT = "No log output captured yet.";

struct FailureText {
  std::string summary;
  std::string details;
};

// Summary: the text before the first marker; details: the text after it, trimmed of white
// space and line breaks. Without the marker both are the whole text.
FailureText splitFailureText(std::string_view text);

// The last LOG_TAIL_BYTES bytes of the log as UTF-8, invalid sequences replaced (a character
// cut at the start becomes replacement characters); NO_LOG_OUTPUT when the file cannot be
// read or is empty. Never throws.
std::string logTail(const std::filesystem::path& logFile);

// The same tail, but only of what was written from byte `start` on (empty when nothing
// was, or the file cannot be read).
std::string logTailSince(const std::filesystem::path& logFile, std::uintmax_t start);

}  // namespace kestrane
