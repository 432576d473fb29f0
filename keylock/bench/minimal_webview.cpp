// The baseline of scripts/bench: the least a GTK 3 + WebKitGTK program does, one window holding
// a blank page. The window stays hidden (the idle figures); with --show it is shown (the time to
// the first window).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

int main(int argc, char** argv) {
  const bool show = argc > 1 && std::strcmp(argv[1], "--show") == 0;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "minimal webview");
  gtk_window_set_default_size(GTK_WINDOW(window), 380, 560);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>blank</title>", "about:blank");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (show) {
    gtk_widget_show_all(window);
  } else {
    gtk_widget_show(view);
  }
  gtk_main();
  return 0;
}
