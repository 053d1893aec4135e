#include "backend/core/chat_answer_marks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <thread>

#include "backend/core/chat_store.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;

// Between two looks at a claimed chat: housekeeping holds its claims for one short
// transaction.
constexpr auto CLAIM_RECHECK = std::chrono::milliseconds(2);

// One open file description per mark or set of claims: locks of two descriptions conflict
// even inside one process, so the threads of this process see each other's marks too.
int open_marks(const fs::path& db_path, int access) {
  const fs::path path = chat_marks_path(db_path);
  int fd;
  do {
    fd = ::open(path.c_str(), access | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A chat id names one byte; ids outside the file offsets cannot be marked.
bool markable(std::int64_t thread_id) {
  return thread_id > 0 && thread_id < std::numeric_limits<off_t>::max();
}

// 0 once the lock is held, else the error; never waits.
int lock_byte(int fd, short type, std::int64_t thread_id) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(thread_id);
  lock.l_len = 1;
  lock.l_pid = 0;  // required of open-file-description locks
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

bool held_by_another(int error) { return error == EAGAIN || error == EACCES; }

}  // namespace

fs::path chat_marks_path(const fs::path& db_path) {
  // Every path that names the database (a link, "..") finds the same marks.
  std::error_code ec;
  fs::path named = fs::weakly_canonical(db_path, ec);
  if (ec || named.empty()) named = db_path;
  named += "-answering";
  return named;
}

ChatBeingAnswered::ChatBeingAnswered(const fs::path& db_path, std::int64_t thread_id,
                                     std::chrono::milliseconds patience)
    : thread_id_(thread_id) {
  if (!markable(thread_id)) return;
  fd_ = open_marks(db_path, O_RDWR);
  if (fd_ < 0) fd_ = open_marks(db_path, O_RDONLY);
  if (fd_ < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const int error = lock_byte(fd_, F_RDLCK, thread_id);
    if (error == 0) return;
    if (!held_by_another(error)) {
      // Locks refused for good (a file system without them): nothing to wait for.
      ::close(fd_);
      fd_ = -1;
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd_);
      fd_ = -1;
      throw ChatDatabaseBusyError();
    }
    std::this_thread::sleep_for(CLAIM_RECHECK);
  }
}

ChatBeingAnswered::~ChatBeingAnswered() {
  if (fd_ >= 0) ::close(fd_);
}

ChatHousekeepingClaims::ChatHousekeepingClaims(const fs::path& db_path)
    : fd_(open_marks(db_path, O_RDWR)) {}

ChatHousekeepingClaims::~ChatHousekeepingClaims() {
  if (fd_ >= 0) ::close(fd_);
}

bool ChatHousekeepingClaims::claim(std::int64_t thread_id) {
  if (fd_ < 0 || !markable(thread_id)) return false;
  return lock_byte(fd_, F_WRLCK, thread_id) == 0;
}

}  // namespace kestrane
