// The process-wide holder of the open update package.
#pragma once

class UpdateArchive {
 public:
  UpdateArchive() = default;
  ~UpdateArchive() { Close(); }
  UpdateArchive(const UpdateArchive&) = delete;
  UpdateArchive& operator=(const UpdateArchive&) = delete;

  int Open(const char* path);
  void Close();
  int Extract(const char* name, const char* path);
};

extern UpdateArchive update_archive;
