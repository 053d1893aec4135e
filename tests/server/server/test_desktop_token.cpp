/*
 * Runs the loading of the desktop token against real pipes and checks either the token returned or
 * the exact reason for refusal. load_desktop_token looks at the environment and the host before it
 * touches a descriptor. It then reads in one of two ways: stream mode reads to end of file, while
 * parent mode takes one 65-byte frame and leaves the pipe open for later use. The frame is 64
 * lower-case hex characters and a line feed.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backend/server/desktop_token.h"

namespace kestrane {
namespace {

const std::string TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Owns both ends of a pipe and closes what is still open at the end of a test. The write end can
// be closed earlier to give the reader an end of file.
struct PipeFds {
  int read_end = -1, write_end = -1;
  PipeFds() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~PipeFds() {
    close_write();
    if (read_end >= 0) ::close(read_end);
  }
  void write(const std::string& bytes) {
    // The leading :: is needed, since a plain write would name this member function. ASSERT_EQ
    // returns from this helper only, so the calling test goes on after a failure.
    ASSERT_EQ(::write(write_end, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    // Resetting to -1 keeps the destructor from closing the same number twice, by which time it
    // might belong to another file.
    write_end = -1;
  }
};

// Turns a refusal into its message and a normal return into "", so tables can hold both outcomes.
// Other exception types pass through and fail the test.
std::string reason_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const DesktopTransportError& error) {
    return error.what();
  }
  return "";
}

TEST(DesktopToken, EnvironmentAndHostAreCheckedBeforeAnythingIsRead) {
  DesktopTokenSource off;
  EXPECT_EQ(load_desktop_token(off, {}), "");
  off.host = "0.0.0.0";
  EXPECT_EQ(load_desktop_token(off, {}), "");
  // The variable is refused for being present, even when empty and even with token loading
  // switched off.
  EXPECT_EQ(reason_of([&] {
              load_desktop_token(off, {{"KESTRANE_DESKTOP_TOKEN", ""}});
            }),
            "environment transport is forbidden");
  DesktopTokenSource local;
  local.from_stdin = true;
  local.host = "localhost";
  local.stream_fd = -1;  // reading would fail: nothing must be read
  EXPECT_EQ(reason_of([&] { load_desktop_token(local, {}); }),
            "authenticated mode requires the 127.0.0.1 host");
}

TEST(DesktopToken, ParentFrameOutcomes) {
  struct Case {
    std::string bytes;
    bool close_after;
    std::string reason;  // "" = accepted
  };
  // The reader takes 65 bytes and expects a line feed as the last. With "\r\n" the 65th byte is
  // the carriage return, so the frame is malformed. With 63 letters and two line feeds the 65th
  // byte is right, but the 64th is no hex digit, so the token itself is invalid.
  const std::vector<Case> cases = {
      {TOKEN + "\n", false, ""},
      {TOKEN + "\n", true, ""},
      {TOKEN + "\r\n", false, "pipe must contain exactly one 64-character token line"},
      {TOKEN, true, "pipe must contain exactly one 64-character token line"},
      {TOKEN + "\nx", false, "pipe contained data after its token line"},
      {std::string(64, 'A') + "\n", false, "pipe contained an invalid token"},
      {std::string(63, 'a') + "\n\n", false, "pipe contained an invalid token"},
      {std::string(63, 'a') + "\xC3\n", false, "pipe was not ASCII"},
  };
  for (const auto& c : cases) {
    PipeFds pipe;
    pipe.write(c.bytes);
    // Without a line feed the bare token is one byte short of a frame, and the reader would wait
    // for it for as long as the write end is open.
    if (c.close_after) pipe.close_write();
    // Parent mode reads the last descriptor; the stream descriptor is -1, so a mix-up of the two
    // would show as a failed read.
    DesktopTokenSource source{true, true, "127.0.0.1", -1, pipe.read_end};
    std::string token;
    std::string reason = reason_of([&] { token = load_desktop_token(source, {}); });
    EXPECT_EQ(reason, c.reason) << c.bytes;
    if (c.reason.empty()) {
      EXPECT_EQ(token, TOKEN);
    }
  }
}

TEST(DesktopToken, ParentReaderTakesTheFrameByteByByteAndLeavesTheRest) {
  PipeFds pipe;
  for (char c : TOKEN + "\n") pipe.write(std::string(1, c));
  EXPECT_EQ(read_desktop_parent_stdin_token(pipe.read_end), TOKEN);
  // The pipe is now empty but still open, so the check for trailing data must return without
  // waiting. Comparing the flags around it shows that any switch to non-blocking reads was undone.
  int flags_before = ::fcntl(pipe.read_end, F_GETFL);
  reject_desktop_parent_stdin_trailing_data(pipe.read_end);
  EXPECT_EQ(::fcntl(pipe.read_end, F_GETFL), flags_before);  // blocking mode restored
  pipe.write("z");
  char byte = 0;
  ASSERT_EQ(::read(pipe.read_end, &byte, 1), 1);  // the watcher's byte is still there
  EXPECT_EQ(byte, 'z');
}

TEST(DesktopToken, NonBlockingDescriptorWithNothingWrittenCannotBeRead) {
  PipeFds pipe;
  ::fcntl(pipe.read_end, F_SETFL, ::fcntl(pipe.read_end, F_GETFL) | O_NONBLOCK);
  // The write end is open, so an empty non-blocking read is an error and not an end of file. It
  // must be reported as a failed read, not as a short frame.
  EXPECT_EQ(reason_of([&] { read_desktop_parent_stdin_token(pipe.read_end); }),
            "pipe could not be read");
  EXPECT_EQ(reason_of([&] { read_desktop_token(pipe.read_end); }), "pipe could not be read");
}

TEST(DesktopToken, StreamModeReadsToEndOfFile) {
  {
    PipeFds pipe;
    pipe.write(TOKEN + "\n");
    pipe.close_write();
    DesktopTokenSource source{true, false, "127.0.0.1", pipe.read_end, -1};
    EXPECT_EQ(load_desktop_token(source, {}), TOKEN);
  }
  {
    PipeFds pipe;
    // The same bytes in parent mode give "data after its token line". Stream mode has read
    // everything by then, so the extra byte simply makes the frame too long.
    pipe.write(TOKEN + "\nx");
    pipe.close_write();
    EXPECT_EQ(reason_of([&] { read_desktop_token(pipe.read_end); }),
              "pipe must contain exactly one 64-character token line");
  }
}

TEST(DesktopToken, FrameValidationOrder) {
  // The frame has 65 bytes: 63 letters, one byte outside ASCII and a carriage return. Passing 65
  // fails on the last byte and passing 64 fails on the length; getting the line message both times
  // shows that the ASCII check comes later.
  std::string frame = std::string(63, 'a') + "\xC3\r";
  // Length and line feed first, then ASCII, then the pattern.
  EXPECT_EQ(reason_of([&] {
              validate_desktop_token_frame(reinterpret_cast<const unsigned char*>(frame.data()),
                                           65);
            }),
            "pipe must contain exactly one 64-character token line");
  EXPECT_EQ(reason_of([&] {
              validate_desktop_token_frame(reinterpret_cast<const unsigned char*>(frame.data()),
                                           64);
            }),
            "pipe must contain exactly one 64-character token line");
}

}  // namespace
}  // namespace kestrane
