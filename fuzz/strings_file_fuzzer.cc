// Fuzz target: ReadStringsFile, the reader of the progress window's strings file. The input is
// the strings file.
//
// The result is held to a plain reading of the format over the input bytes: four reads of at
// most 199 bytes that each stop after a newline (lines 1 to 3 into the title, line 4 into the
// information text), then in each text the last character is dropped and everything up to and
// including the first "=" is removed.
#include <cstdint>
#include <cstring>
#include <string>

#include "common/status.h"
#include "fuzz_support.h"
#include "ui/strings_file.h"

namespace {

// One read of at most `size` - 1 bytes, stopping after a newline; false at the end of the input.
bool ReadLine(const uint8_t** p, const uint8_t* end, size_t size, std::string* out) {
  if (*p == end) return false;
  out->clear();
  while (*p < end && out->size() < size - 1) {
    char c = static_cast<char>(*(*p)++);
    out->push_back(c);
    if (c == '\n') break;
  }
  // The buffer is a C string: a NUL byte read from the file ends it.
  out->resize(std::strlen(out->c_str()));
  return true;
}

bool KeepValue(std::string* text) {
  if (!text->empty()) text->pop_back();
  size_t equals = text->find('=');
  if (equals == std::string::npos) return false;
  text->erase(0, equals + 1);
  return true;
}

int ReadReference(const uint8_t* data, size_t size, std::string* title, std::string* info) {
  const uint8_t* p = data;
  for (int i = 0; i < 3; ++i) {
    if (!ReadLine(&p, data + size, kProgressStringSize, title)) return STATUS_READ_ERROR;
  }
  if (!ReadLine(&p, data + size, kProgressStringSize, info)) return STATUS_READ_ERROR;
  if (!KeepValue(title) || !KeepValue(info)) return STATUS_SYNTAX_ERROR;
  return STATUS_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::ScratchDir() + "/updater.ini";
  fuzz::WriteWholeFile(path, data, size);

  std::string title, info;
  const int expected = ReadReference(data, size, &title, &info);
  ProgressStrings strings;
  std::memset(&strings, 0x5a, sizeof strings);
  const int status = ReadStringsFile(path.c_str(), &strings);
  FUZZ_CHECK(status == expected);
  if (status == STATUS_OK) {
    FUZZ_CHECK(std::memchr(strings.title, '\0', kProgressStringSize) != nullptr);
    FUZZ_CHECK(std::memchr(strings.info, '\0', kProgressStringSize) != nullptr);
    FUZZ_CHECK(title == strings.title && info == strings.info);
  }
  return 0;
}
