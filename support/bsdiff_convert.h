// Converts patches written by Debian's bsdiff tool (the BSDIFF40 format) into KTDIFF10 patches, so
// that patches made by a program of its own can be applied by ApplyDiff and compared with the
// files that program was given. Used by the tests and the benchmark; needs libbz2, not GoogleTest.
//
// BSDIFF40 layout:
//
//   offset                 size      field
//   0                      8         magic "BSDIFF40"
//   8                      8         compressed size of the control block
//   16                     8         compressed size of the diff block
//   24                     8         size of the new file
//   32                     ...       bzip2 stream: control triples, 3 x 8 bytes each
//                                    (diff length, extra length, seek in the old file)
//   32 + control           ...       bzip2 stream: diff bytes
//   32 + control + diff    ...       bzip2 stream: extra bytes, up to the end of the file
//
// Numbers are 8-byte little-endian sign-magnitude (the top bit of the last byte is the sign).
#pragma once

#include <string>

namespace testing_support {

// Converts `bsdiff_patch`, made for the old file `source`, into a KTDIFF10 patch in `*ktdiff`.
// The 64-bit triples become the 32-bit forms; values that do not fit, a malformed patch, or a
// triple that reads outside the old file make it return false with the reason in `*error`.
bool ConvertBsdiffToKtdiff(const std::string& bsdiff_patch, const std::string& source,
                           std::string* ktdiff, std::string* error);

}  // namespace testing_support
