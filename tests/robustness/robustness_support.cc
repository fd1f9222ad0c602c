#include "robustness_support.h"

#include <dirent.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include "test_support.h"

namespace robustness {

using namespace testing_support;

namespace {

void ListInto(const std::string& root, const std::string& prefix, std::vector<std::string>* out) {
  DIR* dir = opendir((root + "/" + prefix).c_str());
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    struct stat st;
    if (lstat((root + "/" + rel).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ListInto(root, rel, out);
    } else if (S_ISREG(st.st_mode)) {
      out->push_back(rel);
    }
  }
  closedir(dir);
}

}  // namespace

std::vector<std::string> ListTree(const std::string& root) {
  std::vector<std::string> out;
  ListInto(root, "", &out);
  std::sort(out.begin(), out.end());
  return out;
}

Snapshot TakeSnapshot(const std::string& root) {
  Snapshot out;
  for (const std::string& f : ListTree(root)) {
    out[f] = FileState{ReadFile(root + "/" + f), FileMode(root + "/" + f)};
  }
  return out;
}

void WriteTree(const std::string& root, const Snapshot& files) {
  for (const auto& [path, state] : files) {
    WriteFile(root + "/" + path, state.content, static_cast<mode_t>(state.mode));
  }
}

namespace {

std::string Brief(const FileState& s) {
  std::ostringstream out;
  out << s.content.size() << " bytes, mode " << std::oct << s.mode;
  return out.str();
}

}  // namespace

std::string DescribeDifference(const Snapshot& expected, const Snapshot& actual,
                               const std::string& ignore_mode_of) {
  std::string out;
  for (const auto& [path, want] : expected) {
    auto it = actual.find(path);
    if (it == actual.end()) {
      out += "  missing: " + path + "\n";
    } else if (it->second.content != want.content) {
      out +=
          "  other content: " + path + " (" + Brief(it->second) + "; want " + Brief(want) + ")\n";
    } else if (it->second.mode != want.mode && path != ignore_mode_of) {
      out += "  other mode: " + path + " (" + Brief(it->second) + "; want " + Brief(want) + ")\n";
    }
  }
  for (const auto& [path, state] : actual) {
    if (!expected.count(path)) out += "  unexpected: " + path + " (" + Brief(state) + ")\n";
  }
  return out;
}

int Masked(int mode) { return mode & ~static_cast<int>(CurrentUmask()); }

std::string StatusLine(int status) {
  return status == 0 ? "succeeded\n" : "failed: " + std::to_string(status) + "\n";
}

void ForEachInParallel(size_t count, unsigned workers,
                       const std::function<void(size_t index, unsigned worker)>& body) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (size_t i = next++; i < count; i = next++) body(i, w);
    });
  }
  for (std::thread& t : threads) t.join();
}

void HandToUnprivilegedUser(const std::string& root) {
  if (geteuid() != 0) return;
  nftw(
      root.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) {
        if (lchown(p, 65534, 65534) != 0) ADD_FAILURE() << "lchown " << p;
        return 0;
      },
      16, FTW_PHYS);
}

}  // namespace robustness
