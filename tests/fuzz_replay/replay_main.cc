// Replays fuzz inputs through one fuzz target without libFuzzer, as an ordinary test.
//
//   fuzz_replay_NAME CORPUS_DIR [DIR...]
//
// Every file in CORPUS_DIR, which must hold at least one, and in each further DIR, which may be
// missing, is passed once to the target's LLVMFuzzerTestOneInput, in sorted order, in a buffer of
// exactly its size. A failed check or a crash ends the process, and the input's path is the last
// line printed before it.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// The regular files in `dir`, sorted; false if it cannot be read.
bool ListInputs(const std::string& dir, std::vector<std::string>* files) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  std::vector<std::string> found;
  while (struct dirent* e = readdir(d)) {
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (e->d_name[0] != '.' && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      found.push_back(path);
    }
  }
  closedir(d);
  std::sort(found.begin(), found.end());
  files->insert(files->end(), found.begin(), found.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [DIR...]\n", argv[0]);
    return 2;
  }
  std::vector<std::string> inputs;
  if (!ListInputs(argv[1], &inputs) || inputs.empty()) {
    std::fprintf(stderr, "%s: no corpus in %s\n", argv[0], argv[1]);
    return 1;
  }
  const size_t corpus_size = inputs.size();
  for (int i = 2; i < argc; ++i) ListInputs(argv[i], &inputs);

  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  for (const std::string& path : inputs) {
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) {
      std::fprintf(stderr, "%s: cannot read %s\n", argv[0], path.c_str());
      return 1;
    }
    // An allocation of exactly the input's size, so that AddressSanitizer sees any over-read.
    std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size()]);
    std::memcpy(data.get(), bytes.data(), bytes.size());
    LLVMFuzzerTestOneInput(data.get(), bytes.size());
  }
  std::printf("replayed %zu inputs: %zu from the corpus, %zu regression inputs\n", inputs.size(),
              corpus_size, inputs.size() - corpus_size);
  return 0;
}
