/*
 * Pins down how a failure message is cut into summary and details, and how the end of a log file
 * is read. The split is driven by a table of messages, while the log tests write files to a
 * temporary folder and compare the tail byte for byte. For a missing file logTail() gives a
 * placeholder, but logTailSince() gives nothing.
 */
#include "desktop/app/failure_text.h"

#include <gtest/gtest.h>

#include "tests/desktop/app/app_fixture.h"

namespace kestrane {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(SplitFailureText, CutsAtTheFirstMarkerAndTrimsTheDetails) {
  // The marker needs both line feeds before "Technical details:"; with one, or with no marker, the
  // whole text serves as summary and as details. Only the first marker cuts, so a second one stays
  // in the details.
  struct Case {
    std::string text, summary, details;
  } cases[] = {
      {"Kestrane could not start.\n\nTechnical details: port busy.", "Kestrane could not start.",
       "port busy."},
      {"No marker here.", "No marker here.", "No marker here."},
      {"A.\n\nTechnical details:  \n \n", "A.", ""},
      {"A.\n\nTechnical details: one\n\nTechnical details: two", "A.",
       "one\n\nTechnical details: two"},
      {"A.\nTechnical details: single line feed", "A.\nTechnical details: single line feed",
       "A.\nTechnical details: single line feed"},
      {"\n\nTechnical details:x", "", "x"},
  };
  for (const auto& c : cases) {
    FailureText split = splitFailureText(c.text);
    EXPECT_EQ(split.summary, c.summary) << c.text;
    EXPECT_EQ(split.details, c.details) << c.text;
  }
}

TEST(LogTail, GivesTheLastBytesOrThePlaceholder) {
  TempDir temp;
  EXPECT_EQ(logTail(temp / "missing.log"), NO_LOG_OUTPUT);
  writeFile(temp / "empty.log", "");
  EXPECT_EQ(logTail(temp / "empty.log"), NO_LOG_OUTPUT);
  EXPECT_EQ(logTail(temp.path()), NO_LOG_OUTPUT);  // a folder cannot be read as a log

  std::string log;
  for (int i = 0; i < 10000; ++i) log.push_back(static_cast<char>('a' + i % 26));
  writeFile(temp / "long.log", log);
  // The tail is 4000 bytes: 10000 - 4000 = 6000.
  EXPECT_EQ(logTail(temp / "long.log"), log.substr(6000));

  writeFile(temp / "short.log", "started\n\n");
  EXPECT_EQ(logTail(temp / "short.log"), "started\n\n");  // nothing trimmed
}

// What one start of the backend wrote: never a byte from before it, at most the tail.
TEST(LogTail, SinceAStartGivesOnlyWhatCameAfterIt) {
  TempDir temp;
  writeFile(temp / "run.log", "earlier start\nthis start\n");
  // "earlier start" and its line feed take 14 bytes of the file's 25. Offset 25 is its end and 99
  // lies beyond it, and both give nothing.
  EXPECT_EQ(logTailSince(temp / "run.log", 14), "this start\n");
  EXPECT_EQ(logTailSince(temp / "run.log", 25), "");
  EXPECT_EQ(logTailSince(temp / "run.log", 99), "");
  EXPECT_EQ(logTailSince(temp / "missing.log", 0), "");
  std::string log(10000, 'x');
  writeFile(temp / "long.log", log);
  // 9900 bytes follow offset 100, so the 4000-byte limit decides and the tail again starts at
  // 6000.
  EXPECT_EQ(logTailSince(temp / "long.log", 100), log.substr(6000));
}

TEST(LogTail, ACharacterCutAtTheStartBecomesReplacementCharacters) {
  TempDir temp;
  // Byte 6001 (offset 6000) is the second byte of a two-byte character.
  std::string log(5999, 'x');
  log += "\xc3\xa9";
  log += std::string(3999, 'y');
  ASSERT_EQ(log.size(), 10000u);
  writeFile(temp / "cut.log", log);
  const std::string tail = logTail(temp / "cut.log");
  // The stray byte 0xa9 turns into the three bytes EF BF BD, so the result has 4002 bytes and the
  // first 'y' is at index 3.
  EXPECT_EQ(tail.rfind("\xef\xbf\xbd", 0), 0u) << "starts with U+FFFD";
  EXPECT_EQ(tail.substr(3), std::string(3999, 'y'));
}

}  // namespace
}  // namespace kestrane
