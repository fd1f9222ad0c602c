// GTK 2 (with Xlib), as the updater uses it, loaded only when a run may need it: most runs have no
// display and never show a window, and loading the toolkit and its few dozen libraries would take
// longer than a small update itself. The functions are the toolkit's own, found in the library
// the dynamic linker would have loaded ("libgtk-x11-2.0.so.0", with what it depends on).
#pragma once

#include <X11/Xlib.h>
#include <gtk/gtk.h>

struct GtkLibrary {
  decltype(&::gtk_parse_args) parse_args;
  decltype(&::gtk_init_check) init_check;
  decltype(&::gtk_main) main;
  decltype(&::gtk_main_quit) main_quit;
  decltype(&::gtk_window_new) window_new;
  decltype(&::gtk_window_set_title) window_set_title;
  decltype(&::gtk_window_set_type_hint) window_set_type_hint;
  decltype(&::gtk_window_set_position) window_set_position;
  decltype(&::gtk_window_set_resizable) window_set_resizable;
  decltype(&::gtk_window_set_decorated) window_set_decorated;
  decltype(&::gtk_vbox_new) vbox_new;
  decltype(&::gtk_box_pack_start) box_pack_start;
  decltype(&::gtk_label_new) label_new;
  decltype(&::gtk_label_set_text) label_set_text;
  decltype(&::gtk_misc_set_alignment) misc_set_alignment;
  decltype(&::gtk_progress_bar_new) progress_bar_new;
  decltype(&::gtk_progress_bar_set_fraction) progress_bar_set_fraction;
  decltype(&::gtk_container_set_border_width) container_set_border_width;
  decltype(&::gtk_container_add) container_add;
  decltype(&::gtk_widget_show_all) widget_show_all;
  decltype(&::gtk_widget_hide) widget_hide;
  decltype(&::g_signal_connect_data) signal_connect_data;
  decltype(&::g_timeout_add) timeout_add;
  decltype(&::XSetIOErrorHandler) set_io_error_handler;
};

// The toolkit, loaded on the first call (on the main thread); null when it cannot be loaded or
// lacks one of the functions.
const GtkLibrary* LoadGtk();
// The toolkit when it has been loaded already, else null; never loads it.
const GtkLibrary* LoadedGtk();
