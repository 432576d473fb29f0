// The baseline of scripts/bench: the least a GTK 3 + WebKitGTK program does that does the same
// work as Lumarel. It holds a hidden window with a page of the panel's size (the idle figures);
// with --show it first loads a page in a window of the tour's size, shows that window once its
// page has loaded, and only then makes the hidden panel-sized page (the time to the first window).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

constexpr int kPanelWidth = 380, kPanelHeight = 560;
constexpr int kTourWidth = 520, kTourHeight = 680;

GtkWidget* page_window(int width, int height, const char* title) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  return window;
}

void load_blank(GtkWidget* window) {
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(window));
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>blank</title>", "about:blank");
}

// The hidden page of the panel's size: its view is realised and loads, its window stays hidden.
void hold_hidden_page() {
  GtkWidget* panel = page_window(kPanelWidth, kPanelHeight, "minimal webview");
  load_blank(panel);
  gtk_widget_show(gtk_bin_get_child(GTK_BIN(panel)));
}

void on_first_load(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  GtkWidget* shown = static_cast<GtkWidget*>(window);
  g_signal_handlers_disconnect_by_func(gtk_bin_get_child(GTK_BIN(shown)),
                                       reinterpret_cast<gpointer>(on_first_load), window);
  gtk_widget_show_all(shown);
  hold_hidden_page();
}

}  // namespace

int main(int argc, char** argv) {
  const bool show = argc > 1 && std::strcmp(argv[1], "--show") == 0;
  gtk_init(&argc, &argv);
  if (show) {
    GtkWidget* first = page_window(kTourWidth, kTourHeight, "minimal webview first page");
    g_signal_connect(gtk_bin_get_child(GTK_BIN(first)), "load-changed", G_CALLBACK(on_first_load), first);
    load_blank(first);
  } else {
    hold_hidden_page();
  }
  gtk_main();
  return 0;
}
