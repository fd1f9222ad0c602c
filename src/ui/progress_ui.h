// The progress window shown on the main thread while the worker applies the update.
#pragma once

// Called once on the main thread after the worker has started. Half a second later it shows the
// window, unless GTK did not initialise (then it returns at once, without the delay), the worker
// has finished (then it returns as soon as the worker has called QuitProgressUI) or is more than
// half done, or the strings file cannot be read. While shown, the
// window follows progress_percent every 100 ms, cannot be closed by the user, and is hidden once
// the worker has called QuitProgressUI; then this returns.
void RunProgressUI();
