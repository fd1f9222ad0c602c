#include "ui/progress_ui.h"

// Placeholder until the progress window lands: no window is shown. Nothing else is meant by it.
void RunProgressUI() {}
