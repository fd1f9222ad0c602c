// The progress window shown on the main thread while the worker applies the update.
#pragma once

// Shows the window and runs the GTK main loop until the worker calls QuitProgressUI, or returns
// without showing a window.
void RunProgressUI();
