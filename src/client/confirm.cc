/*
 * Looks for a trial socket named by an environment variable and holds a single exchange on it: the
 * confirm line goes out, the kept line must come back. OnTrial and Confirm share one check of the
 * variable. Once past that check, Confirm closes the socket and unsets the variable on every
 * return, so OnTrial is false afterwards.
 */
#include "confirm.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace updater_client {

namespace {

constexpr char kVariable[] = "UPDATER_TRIAL_FD";
constexpr char kConfirmLine[] = "confirm\n";
constexpr char kKeptLine[] = "kept\n";
// How long the updater may take to commit the update once confirmed.
constexpr int kAnswerMilliseconds = 60 * 1000;

// The descriptor that UPDATER_TRIAL_FD names, when it is a socket; -1 otherwise.
int TrialDescriptor() {
  const char* text = std::getenv(kVariable);
  // strtol would skip leading blanks and take a sign; asking for a digit first rules both out, and
  // an empty value too.
  if (!text || *text < '0' || *text > '9') return -1;
  char* end = nullptr;
  errno = 0;
  const long fd = std::strtol(text, &end, 10);
  // Descriptors 0 to 2 are the standard streams. The upper bound keeps the casts to int below
  // exact.
  if (*end != '\0' || errno != 0 || fd < 3 || fd > 1 << 20) return -1;
  struct stat st;
  if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
  return static_cast<int>(fd);
}

// Monotonic, so that setting the wall clock neither shortens nor stretches the wait for the
// answer.
long long Milliseconds() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

bool OnTrial() { return TrialDescriptor() != -1; }

Error Confirm() {
  const int fd = TrialDescriptor();
  if (fd == -1) {
    return Fail(UPDATER_ERR_ARGUMENT, "this process is no new version on trial (no socket is "
                                      "named by UPDATER_TRIAL_FD): nothing to confirm");
  }
  // Whatever comes of it, the descriptor is this confirmation's only: no later call, and no
  // program started afterwards, takes another descriptor of that number for it.
  struct Done {
    int fd;
    ~Done() {
      close(fd);
      unsetenv(kVariable);
    }
  } done{fd};
  size_t sent = 0;
  while (sent < sizeof kConfirmLine - 1) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE could end the
    // process.
    const ssize_t n = send(fd, kConfirmLine + sent, sizeof kConfirmLine - 1 - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return Fail(UPDATER_ERR_NOT_FINISHED,
                  std::string("the updater that started this trial is gone (") +
                      std::strerror(errno) + "): the next run of the updater undoes the update");
    }
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  const long long deadline = Milliseconds() + kAnswerMilliseconds;
  while (answer.size() < sizeof kKeptLine - 1) {
    // Worked out anew on each round, so signals and partial answers do not extend the wait: 20 s
    // in, 40000 ms are left.
    const long long left = deadline - Milliseconds();
    struct pollfd readable = {fd, POLLIN, 0};
    const int ready = left > 0 ? poll(&readable, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      return Fail(UPDATER_ERR_NOT_FINISHED, "the updater did not answer the confirmation within " +
                                                std::to_string(kAnswerMilliseconds / 1000) +
                                                " s");
    }
    char buffer[16];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return Fail(UPDATER_ERR_NOT_FINISHED,
                  "the updater ended without keeping the update: its status and log in the "
                  "update directory tell why");
    }
    // A stream socket may split the line: after "ke" the loop waits on for "pt\n".
    answer.append(buffer, static_cast<size_t>(n));
  }
  // Only the first five bytes count; whatever follows them in the buffer is ignored.
  if (answer.compare(0, sizeof kKeptLine - 1, kKeptLine) != 0) {
    return Fail(UPDATER_ERR_NOT_FINISHED, "the updater answered the confirmation with something "
                                          "else than that the update is kept");
  }
  return Error();
}

}  // namespace updater_client
