// Whether the installation already holds what a package's manifest leaves behind: the check that
// stands between "the record names this version" and "nothing to do".
#pragma once

#include <string>

// Reads the manifest of update_archive and compares the installation (the working directory)
// with the state its lines leave, the last line that names a path deciding what stands there:
// a file that "add" lines put is byte for byte the package's item, a patched file has the size
// of the patch's target, holds the new bytes that the patch carries (its extra block) where the
// patch puts them and is not the file that the patch was made for, a removed path is gone
// (a directory that "remove-over" removes may stay only with something in it that no line names),
// a link points where its line says, a directory is a directory (or a link to one). "-if" lines
// count only while their test file exists. The kinds and sizes of all paths are looked at before
// any content. Files are streamed: memory stays bounded by the decoder and a buffer (and, for a
// patch, its copy stretches, fewer than the control block that applying it holds).
// Returns true when every path holds; false with *difference set to the first path that does
// not, and how ("PATH has 12 bytes, the package's file 14"). A manifest or item that cannot be
// read also reports false, with the reason, so that applying the package tells its status.
bool InstallationHoldsPackage(std::string* difference);
