// Small owners for descriptors, streams and malloc'd buffers, so that functions returning status
// codes can leave early without leaking. None of them throws.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

// Owns a file descriptor; -1 means none. Closes on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ != -1; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and holds `fd`. Returns the result of close, 0 if none.
  int reset(int fd = -1) {
    int rc = 0;
    if (fd_ != -1) rc = ::close(fd_);
    fd_ = fd;
    return rc;
  }

 private:
  int fd_ = -1;
};

// Owns a stdio stream. Closes on destruction; call close() where the result matters.
class UniqueFile {
 public:
  UniqueFile() = default;
  explicit UniqueFile(FILE* f) : f_(f) {}
  ~UniqueFile() { close(); }
  UniqueFile(const UniqueFile&) = delete;
  UniqueFile& operator=(const UniqueFile&) = delete;

  FILE* get() const { return f_; }
  explicit operator bool() const { return f_ != nullptr; }
  FILE* release() {
    FILE* f = f_;
    f_ = nullptr;
    return f;
  }
  // Closes the held stream (if any) and holds `f`.
  void reset(FILE* f) {
    close();
    f_ = f;
  }
  // Closes the stream and returns fclose's result (0 when nothing was held).
  int close() {
    int rc = 0;
    if (f_) rc = std::fclose(f_);
    f_ = nullptr;
    return rc;
  }

 private:
  FILE* f_ = nullptr;
};

// Owns a directory stream. Closes on destruction.
class UniqueDir {
 public:
  UniqueDir() = default;
  explicit UniqueDir(DIR* d) : d_(d) {}
  ~UniqueDir() {
    if (d_) closedir(d_);
  }
  UniqueDir(const UniqueDir&) = delete;
  UniqueDir& operator=(const UniqueDir&) = delete;

  DIR* get() const { return d_; }
  explicit operator bool() const { return d_ != nullptr; }

 private:
  DIR* d_ = nullptr;
};

// Owns a buffer from malloc.
template <typename T = unsigned char>
class MallocBuffer {
 public:
  MallocBuffer() = default;
  explicit MallocBuffer(T* p) : p_(p) {}
  ~MallocBuffer() { std::free(p_); }
  MallocBuffer(const MallocBuffer&) = delete;
  MallocBuffer& operator=(const MallocBuffer&) = delete;
  MallocBuffer(MallocBuffer&& other) noexcept : p_(other.release()) {}
  MallocBuffer& operator=(MallocBuffer&& other) noexcept {
    if (this != &other) {
      std::free(p_);
      p_ = other.release();
    }
    return *this;
  }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T* release() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  T* p_ = nullptr;
};
