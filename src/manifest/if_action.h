// The conditional form of an action: "add-if" and "patch-if" lines.
#pragma once

#include <unistd.h>

#include <string>

#include "common/status.h"
#include "manifest/tokenizer.h"

// NAME-if "TEST" ARGS...: the action of `Base` for ARGS, run only if TEST exists when the prepare
// phase reaches the line. When it does not, test_file is set to null and the action is inert: it
// logs nothing and changes nothing. The test file is only looked at, so its path may be any.
template <typename Base>
class IfAction : public Base {
 public:
  int Parse(char* args) override {
    test_file = next_token("\"", &args);
    if (!test_file) return STATUS_SYNTAX_ERROR;
    if (!next_token("\"", &args)) return STATUS_SYNTAX_ERROR;  // the separator
    return Base::Parse(args);
  }
  int Prepare() override {
    if (access(test_file, F_OK) != 0) {
      test_file = nullptr;
      return STATUS_OK;
    }
    return Base::Prepare();
  }
  int Execute() override { return test_file ? Base::Execute() : STATUS_OK; }
  void Finish(int status) override {
    if (test_file) Base::Finish(status);
  }
  void Announce() override {
    if (test_file) Base::Announce();
  }
  void Estimate(WriteEstimate* estimate) override {
    if (test_file) Base::Estimate(estimate);
  }
  int Verify(std::string* note) override {
    if (test_file) return Base::Verify(note);
    *note = "inert: its test file does not exist";
    return STATUS_OK;
  }

  char* test_file = nullptr;
};
