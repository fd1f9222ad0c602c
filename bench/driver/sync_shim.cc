// A preload library for driver_bench only (never linked into the updater): it wraps fsync,
// fdatasync, syncfs and sync of the process it is loaded into.
//
//   SYNC_SHIM_MODE=time  calls through, and adds up the calls and the wall time spent in them;
//   SYNC_SHIM_MODE=skip  returns success at once without calling: the updater as it behaved before
//                        its backups were made durable, the same binary otherwise.
//   SYNC_SHIM_REPORT=F   at exit, appends "<calls> <nanoseconds>\n" to F.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<long> calls{0};
std::atomic<long> nanoseconds{0};
bool skip = false;

long Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000L + ts.tv_nsec;
}

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Runs `call` (unless skipping), counting it and its time.
template <typename Call>
auto Measured(Call call) -> decltype(call()) {
  ++calls;
  if (skip) return decltype(call())();
  long start = Now();
  auto result = call();
  nanoseconds += Now() - start;
  return result;
}

__attribute__((constructor)) void Start() {
  const char* mode = std::getenv("SYNC_SHIM_MODE");
  skip = mode && std::strcmp(mode, "skip") == 0;
}

__attribute__((destructor)) void Report() {
  const char* path = std::getenv("SYNC_SHIM_REPORT");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%ld %ld\n", calls.load(), nanoseconds.load());
    std::fclose(f);
  }
}

}  // namespace

extern "C" {

int fsync(int fd) {
  static auto real = Next<int (*)(int)>("fsync");
  return Measured([&] { return real(fd); });
}

int fdatasync(int fd) {
  static auto real = Next<int (*)(int)>("fdatasync");
  return Measured([&] { return real(fd); });
}

int syncfs(int fd) {
  static auto real = Next<int (*)(int)>("syncfs");
  return Measured([&] { return real(fd); });
}

void sync() {
  static auto real = Next<void (*)()>("sync");
  Measured([&] {
    real();
    return 0;
  });
}

}  // extern "C"
