// Runs the package's manifest against the installation.
#pragma once

// Extracts "update.manifest" from update_archive into the update directory, parses it into
// actions and runs their prepare, execute and finish phases. Returns the first failure or 0.
int ApplyManifest();
