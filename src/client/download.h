// Downloading and checking a package into the update directory (see updater_download).
#pragma once

#include <string>

#include "client_error.h"
#include "feed.h"
#include "fetch.h"

namespace updater_client {

struct DownloadResult {
  const updater_package* package = nullptr;  // the package that was fetched (or tried last)
  bool fell_back = false;  // the full package instead of the delta that was asked for
};

Error Download(const updater_feed& feed, const updater_package& package,
               const std::string& update_dir, const char* trusted_key_file,
               const Progress& progress, DownloadResult* result);

}  // namespace updater_client
