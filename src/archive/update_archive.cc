#include "archive/update_archive.h"

#include "common/status.h"

// Placeholder until the archive reader lands: no package can be opened yet, so every update ends
// with STATUS_READ_ERROR. Nothing else is meant by it.
UpdateArchive update_archive;

int UpdateArchive::Open(const char*) { return STATUS_READ_ERROR; }
void UpdateArchive::Close() {}
int UpdateArchive::Extract(const char*, const char*) { return STATUS_READ_ERROR; }
