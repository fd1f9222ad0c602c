// Reader of TOV archives (layout in tov_format.h): opens an archive, reads and checks its whole
// index once, keeps every entry in a 256-bucket hash table keyed by name, finds items by exact
// name and reads any slice of an item's stored bytes.
//
// Failures are reported as null or -1, never as status codes; UpdateArchive turns them into
// status codes. A handle has one stream position and no lock: it is for one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>

#include "archive/tov_format.h"

// One index entry, copied out of the index. One allocation holds the fields and the name.
struct TovItem {
  TovItem* next;    // next item of the same bucket, in index order; null at the chain's end
  uint32_t offset;  // position of the item's first stored byte
  int32_t length;   // number of stored bytes; 2^31 or more reads as negative and cannot be read
  uint32_t flags;   // permission bits of the extracted file
  char name[];      // NUL-terminated, compared byte for byte
};

// An open archive. Owns its stream and every item; items live until archive_close.
struct TovArchive {
  FILE* stream;                          // opened "rb"
  TovItem* buckets[kTovBucketCount];     // chain heads, by archive_name_hash of the name
  TovItem* bucket_tails[kTovBucketCount];  // last item of each chain, for appending in order
};

// Called for each item by archive_for_each_item: 0 to go on, anything else to stop. It must
// not free the item it is given.
using TovVisitor = int (*)(TovArchive* archive, const TovItem* item, void* user_data);

// Opens the archive at `path` and reads its index. Null when the file cannot be opened, memory
// runs out, or the header or index is malformed; nothing is left open then.
TovArchive* archive_open(const char* path);

// Reads the archive held open in `stream` (opened for binary reading), from the start of the file
// whatever the stream's position. The handle takes the stream over: it is closed by archive_close,
// or at once when this returns null (on the same failures as archive_open). Lets a caller check
// the bytes of an open file and then read the archive from that very file.
TovArchive* archive_open_stream(FILE* stream);

// Closes the stream and frees every item and the handle. `archive` must not be null.
void archive_close(TovArchive* archive);

// The first item in index order whose name equals `name`, or null.
const TovItem* archive_lookup(const TovArchive* archive, const char* name);

// Reads up to `count` (> 0) stored bytes of `item` starting `offset` (>= 0) bytes into the item.
// Returns the number of bytes read, which is short at the end of the file; 0 when `offset` is
// the item's length; -1 when `offset` lies beyond the item, the slice starts at 2^31 or later,
// or the stream cannot be positioned. The handle stays usable after a failed read.
int32_t archive_read_item(TovArchive* archive, const TovItem* item, int32_t offset, void* buffer,
                          int32_t count);

// Calls `visitor` for every item, bucket by bucket (0 to 255) and in chain order within a
// bucket. Returns 0 when all were visited, else the first nonzero result of a visit.
int archive_for_each_item(TovArchive* archive, TovVisitor visitor, void* user_data);

// The bucket of a name, 0 to 255: h = h * 37 + byte over the name's bytes, low 8 bits.
int archive_name_hash(const char* name);
