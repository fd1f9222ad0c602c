// The result of the client library's internal steps: an updater_result code and the message that
// goes with it, turned into an updater_error at the C API's edge.
#pragma once

#include <string>

#include "updater_client.h"

namespace updater_client {

struct Error {
  int code = UPDATER_OK;
  std::string message;

  bool ok() const { return code == UPDATER_OK; }
};

inline Error Fail(int code, std::string message) { return Error{code, std::move(message)}; }

// "can't <what> <path>: <strerror(errno)>", the form of every message about a local file.
std::string Cant(const std::string& what, const std::string& path);

// Copies `error` into `err` (when not NULL), cutting the message to fit; returns its code.
int Report(const Error& error, updater_error* err);

}  // namespace updater_client
