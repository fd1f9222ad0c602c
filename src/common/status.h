// Status codes shared by every subsystem. Every operation that can fail returns one of these;
// 0 is success and the first nonzero code is passed up unchanged.
#pragma once

enum : int {
  STATUS_OK = 0,
  STATUS_NO_MEMORY = 1,          // an allocation failed
  STATUS_CHECKSUM_MISMATCH = 4,  // the file to be patched does not have the expected CRC
  STATUS_SYNTAX_ERROR = 5,       // a manifest line or the strings file is malformed
  STATUS_READ_ERROR = 6,         // a file, archive or item is missing or cannot be read
  STATUS_WRITE_ERROR = 7,        // a file or directory cannot be created, written or removed
  STATUS_BAD_DATA = 8,           // size mismatch, wrong magic, early end, bad patch data
  STATUS_BAD_SIGNATURE = 9,      // a trusted key is installed and the package is not validly
                                 // signed by it, or the key file cannot be read or parsed
  STATUS_WRONG_VERSION = 10,     // a signed package does not fit the installed version: it would
                                 // go back to an older one, it is a delta from another base, it is
                                 // for another application, or it names no version at all
  STATUS_TRIAL_UNDONE = 11,      // an update on trial was undone: the new version, started by the
                                 // updater, did not confirm that it runs (it exited or was killed
                                 // first, did not confirm in time, or could not be started), and
                                 // the installation was rolled back to the release before
};

// The name of a status code ("STATUS_READ_ERROR"), or "STATUS_<n>" for unknown codes.
// Meant for diagnostics in tests; the updater itself writes numbers.
const char* StatusName(int status);

// What a status code means, in the words of the README's table ("a file or directory cannot be
// created, written or removed"), for messages to people; "an unknown failure" for other codes.
const char* StatusMeaning(int status);
