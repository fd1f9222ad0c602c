#include "manifest/apply_manifest.h"

#include "common/status.h"

// Placeholder until the manifest parser lands; never reached while no archive opens.
int ApplyManifest() { return STATUS_READ_ERROR; }
