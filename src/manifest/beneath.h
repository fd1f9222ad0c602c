// Where the directories on the way to an installation path really are. The updater changes files
// below its working directory (the installation) only; a symbolic link that stands in the
// installation may lead elsewhere, and a path through it would then reach outside.
#pragma once

#include <string>

// Follows, one by one, the directories on the way to `path` (a relative path without ".."), as the
// kernel resolves them, and finds the first one that is a symbolic link leading out of the working
// directory: to a directory that is not the working directory or below it. The last component of
// `path` is never followed and not looked at. Returns true when there is none (a link that stays
// inside, such as "lib -> lib64", is fine); false with *link set to the offending prefix of `path`
// (the link itself) otherwise. A link that leads to no directory at all leads nowhere and passes:
// nothing can be made through it.
bool StaysBeneath(const char* path, std::string* link);
