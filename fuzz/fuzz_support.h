// Helpers shared by the fuzz targets: a scratch directory per process, files and in-memory files
// filled from fuzz input, a bound on the size of written files, and checks that abort with a
// message. A failed check is a finding just like a crash: libFuzzer saves the input, and the
// corpus replay in the normal test suite fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Aborts with the file, line and condition when `cond` is false. Active in every build type.
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::fuzz::CheckFailed(__FILE__, __LINE__, #cond))

namespace fuzz {

[[noreturn]] void CheckFailed(const char* file, int line, const char* condition);

// A directory of this process's own, made on first use below $TMPDIR (or /dev/shm, or /tmp) and
// removed with everything in it when the process exits normally.
const std::string& ScratchDir();

// Bounds every file the process writes to `bytes`: a write past that fails with EFBIG instead of
// raising SIGXFSZ. A bzip2 stream of a few kilobytes can stand for gigabytes of output; the
// bound keeps such an input from filling the disk while the extraction code still sees a real
// failed write. Called on the first input, not from LLVMFuzzerInitialize: libFuzzer installs a
// SIGXFSZ handler of its own after that, which would count the failed write as a crash.
void LimitWrittenFileSize(uint64_t bytes);
constexpr uint64_t kWrittenFileLimit = uint64_t{8} << 20;

// Creates or truncates `path` and writes `data` to it. Aborts on failure.
void WriteWholeFile(const std::string& path, const uint8_t* data, size_t size);

// An anonymous in-memory file (memfd), made once and reused: Fill replaces its contents and
// rewinds it, so each input gets a freshly positioned descriptor without touching a disk.
class MemFile {
 public:
  explicit MemFile(const char* name);
  ~MemFile();
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  int fd() const { return fd_; }
  // Replaces the contents with `data` and puts the file offset at 0.
  void Fill(const uint8_t* data, size_t size);
  // The whole contents, whatever the file offset.
  std::string Contents() const;

 private:
  int fd_;
};

// Copies the tree at `from` (directories, regular files, permission bits) to `to`, which must
// not exist yet. Aborts on failure.
void CopyTree(const std::string& from, const std::string& to);

}  // namespace fuzz
