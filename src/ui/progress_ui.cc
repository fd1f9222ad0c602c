#include "ui/progress_ui.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "common/status.h"
#include "run/shared_state.h"
#include "ui/gtk_library.h"
#include "ui/strings_file.h"

// GLib timeout handler, run every 100 ms by the main loop while the window is shown: hides the
// window and leaves the main loop once the worker has asked to quit, and moves the bar to
// progress_percent. Stays installed (returns TRUE).
gboolean OnProgressTick(gpointer user_data);
// "delete_event" handler of the window: always TRUE, so a close request from the user or the window
// manager neither closes nor destroys the window.
gboolean OnDeleteEvent(GtkWidget* widget, GdkEvent* event, gpointer user_data);

namespace {

// How long the worker runs before the window is considered, and the share of the work past which
// it is not shown at all: short updates finish without a window flashing up.
constexpr useconds_t kShowDelayMicroseconds = 500000;
// How often the wait before the window looks whether the worker has ended: an update shorter than
// kShowDelayMicroseconds ends with its worker, not when the delay is over.
constexpr useconds_t kQuitPollMicroseconds = 5000;
constexpr float kShowAtMostPercent = 50.0f;
constexpr guint kTickMilliseconds = 100;

// Size of the buffer in which the strings file's path is formed.
constexpr int kStringsPathSize = 4096;

// The toolkit, once the window is made.
const GtkLibrary* gtk = nullptr;
// The widgets that the tick handler updates; set once, on the main thread.
GtkWidget* progress_window = nullptr;
GtkWidget* progress_bar = nullptr;
GtkWidget* info_label = nullptr;
// The phase whose text the info line shows.
int32_t shown_phase = kPhaseApplying;

// The info line of the phases after applying (the strings file's text is the applying phase's).
const char* PhaseText(int32_t phase) {
  return phase == kPhaseTrial ? "Starting the new version: waiting for it to confirm that it runs..."
                              : "The new version did not start: restoring the previous version...";
}

}  // namespace

gboolean OnProgressTick(gpointer) {
  if (quit_requested.load() != 0) {
    gtk->widget_hide(progress_window);
    gtk->main_quit();
  }
  gtk->progress_bar_set_fraction(reinterpret_cast<GtkProgressBar*>(progress_bar),
                                 progress_percent.load() / 100.0);
  const int32_t phase = update_phase.load();
  if (phase != shown_phase && info_label) {
    shown_phase = phase;
    gtk->label_set_text(reinterpret_cast<GtkLabel*>(info_label), PhaseText(phase));
  }
  return TRUE;
}

gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer) { return TRUE; }

void RunProgressUI() {
  if (!gui_available) return;

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::microseconds(kShowDelayMicroseconds);
  while (quit_requested.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    usleep(kQuitPollMicroseconds);
  }
  // Decided once: a window that is not shown now is never shown.
  if (quit_requested.load() != 0 || progress_percent.load() > kShowAtMostPercent) return;

  // "<program path>.ini", beside the program file (ProgramPaths: beside the executable itself,
  // then beside the path it was started with). A path that does not fit is not used, as the
  // truncated one would name some other file.
  const char* programs[2];
  const int count = ProgramPaths(programs);
  ProgressStrings strings;
  bool found = false;
  for (int i = 0; i < count && !found; ++i) {
    char path[kStringsPathSize];
    int length = std::snprintf(path, sizeof path, "%s.ini", programs[i]);
    found = length >= 0 && length < kStringsPathSize && ReadStringsFile(path, &strings) == STATUS_OK;
  }
  if (!found) return;
  gtk = LoadGtk();
  if (gtk == nullptr) return;

  // The widgets are the kinds they are made as: plain casts (the toolkit's checked casts are
  // functions of the library too).
  progress_window = gtk->window_new(GTK_WINDOW_TOPLEVEL);
  if (progress_window == nullptr) return;
  gtk->signal_connect_data(progress_window, "delete_event", G_CALLBACK(OnDeleteEvent), nullptr,
                           nullptr, static_cast<GConnectFlags>(0));

  GtkWindow* window = reinterpret_cast<GtkWindow*>(progress_window);
  gtk->window_set_title(window, strings.title);
  gtk->window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk->window_set_position(window, GTK_WIN_POS_CENTER_ALWAYS);
  gtk->window_set_resizable(window, FALSE);
  gtk->window_set_decorated(window, FALSE);

  // The info text at the top left, the bar below it.
  GtkWidget* box = gtk->vbox_new(TRUE, 6);
  GtkWidget* label = gtk->label_new(strings.info);
  gtk->misc_set_alignment(reinterpret_cast<GtkMisc*>(label), 0.0f, 0.0f);
  info_label = label;
  progress_bar = gtk->progress_bar_new();
  gtk->box_pack_start(reinterpret_cast<GtkBox*>(box), label, FALSE, FALSE, 0);
  gtk->box_pack_start(reinterpret_cast<GtkBox*>(box), progress_bar, TRUE, TRUE, 0);

  gtk->timeout_add(kTickMilliseconds, OnProgressTick, nullptr);

  gtk->container_set_border_width(reinterpret_cast<GtkContainer*>(progress_window), 10);
  gtk->container_add(reinterpret_cast<GtkContainer*>(progress_window), box);
  gtk->widget_show_all(progress_window);
  gtk->main();
}
