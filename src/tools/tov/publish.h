// The last step of tov release: a release built in a private work directory is moved into the
// directory that is published, in an order that never lets the directory name a file wrongly.
#pragma once

#include <string>
#include <vector>

namespace tov {

// One package of a finished release, as it stands in the work directory.
struct PublishedPackage {
  std::string file_name;
  // False for a delta that the feed does not list: nothing of it is moved, and a file of this name
  // that an earlier run left in the published directory is removed with its signature.
  bool kept = true;
  // Whether FILE_NAME.minisig stands beside it.
  bool signed_package = false;
  // The names of its signatures by further keys (FILE_NAME.KEYID.minisig) beside it.
  std::vector<std::string> other_signatures = {};
};

// Moves the packages and the feed `feed_name` from `work_dir` into `out_dir`, then makes the
// directory durable. The order: the old feed is removed first, so that no feed ever names a
// package that has been replaced, and then its old signatures (FEED.minisig, FEED.KEYID.minisig);
// for each package in turn its old signatures are removed (PACKAGE.minisig and every
// PACKAGE.KEYID.minisig), then the package and then its new signatures are renamed into place (a
// package that is not kept is removed instead); the new feed's signatures `feed_signatures`
// follow, and the new feed comes last. So a feed never stands beside a signature of another
// feed, in `out_dir`. A failure stops at its step, with *error naming it: what the steps before it
// did stays, and `out_dir` then holds no feed. `removed` receives the names of packages of an
// earlier run that were removed.
bool PublishRelease(const std::string& work_dir, const std::string& out_dir,
                    const std::vector<PublishedPackage>& packages, const std::string& feed_name,
                    std::vector<std::string>* removed, std::string* error,
                    const std::vector<std::string>& feed_signatures = {});

}  // namespace tov
