/*
 * Opens GTK 2 at run time and fills one process-wide table of function pointers from it. The first
 * LoadGtk call does the work and records the outcome in two flags, which later calls and LoadedGtk
 * just read. Nothing here locks, so the first call must not overlap with another call.
 */
#include "ui/gtk_library.h"

#include <dlfcn.h>

namespace {

GtkLibrary library;
// Set before the load is attempted, so a failure is remembered too and not retried.
bool tried = false;
bool loaded = false;

// Sets `*function` to the symbol `name` of `handle` (or what it depends on). False when missing.
template <typename Function>
bool Find(void* handle, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(dlsym(handle, name));
  return *function != nullptr;
}

}  // namespace

const GtkLibrary* LoadGtk() {
  if (tried) return loaded ? &library : nullptr;
  tried = true;
  // Global, as if linked: the toolkit's own modules and theme engines find it.
  void* gtk = dlopen("libgtk-x11-2.0.so.0", RTLD_NOW | RTLD_GLOBAL);
  // The handle is never closed after this point, since the table's pointers lead into the library.
  if (gtk == nullptr) return nullptr;
  GtkLibrary& l = library;
  // The chain stops at the first missing symbol. If "gtk_main" were absent, parse_args and
  // init_check would be set and the later members still null, but `loaded` stays false, so callers
  // never receive a partly filled table.
  loaded = Find(gtk, "gtk_parse_args", &l.parse_args) &&
           Find(gtk, "gtk_init_check", &l.init_check) && Find(gtk, "gtk_main", &l.main) &&
           Find(gtk, "gtk_main_quit", &l.main_quit) && Find(gtk, "gtk_window_new", &l.window_new) &&
           Find(gtk, "gtk_window_set_title", &l.window_set_title) &&
           Find(gtk, "gtk_window_set_type_hint", &l.window_set_type_hint) &&
           Find(gtk, "gtk_window_set_position", &l.window_set_position) &&
           Find(gtk, "gtk_window_set_resizable", &l.window_set_resizable) &&
           Find(gtk, "gtk_window_set_decorated", &l.window_set_decorated) &&
           Find(gtk, "gtk_vbox_new", &l.vbox_new) &&
           Find(gtk, "gtk_box_pack_start", &l.box_pack_start) &&
           Find(gtk, "gtk_label_new", &l.label_new) &&
           Find(gtk, "gtk_label_set_text", &l.label_set_text) &&
           Find(gtk, "gtk_misc_set_alignment", &l.misc_set_alignment) &&
           Find(gtk, "gtk_progress_bar_new", &l.progress_bar_new) &&
           Find(gtk, "gtk_progress_bar_set_fraction", &l.progress_bar_set_fraction) &&
           Find(gtk, "gtk_container_set_border_width", &l.container_set_border_width) &&
           Find(gtk, "gtk_container_add", &l.container_add) &&
           Find(gtk, "gtk_widget_show_all", &l.widget_show_all) &&
           Find(gtk, "gtk_widget_hide", &l.widget_hide) &&
           Find(gtk, "g_signal_connect_data", &l.signal_connect_data) &&
           Find(gtk, "g_timeout_add", &l.timeout_add) &&
           Find(gtk, "XSetIOErrorHandler", &l.set_io_error_handler);
  return loaded ? &library : nullptr;
}

// Null both before the first LoadGtk call and after a failed one.
const GtkLibrary* LoadedGtk() { return loaded ? &library : nullptr; }
