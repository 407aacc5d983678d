/* The peer of the start-up benchmark: a bare GTK 4 window with one
 * WebKitGTK view, shown once its page has loaded. Appends "mapped" to the
 * file named by its first argument when the window is mapped. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit/webkit.h>

static const char *report_path;

static void on_map(GtkWidget *w, gpointer data) {
  FILE *f = fopen(report_path, "a");
  if (f) {
    fputs("mapped\n", f);
    fclose(f);
  }
}

static void on_load(WebKitWebView *view, WebKitLoadEvent ev, gpointer window) {
  if (ev == WEBKIT_LOAD_FINISHED) gtk_widget_set_visible(GTK_WIDGET(window), TRUE);
}

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  report_path = argv[1];
  gtk_init();
  GtkWidget *window = gtk_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 660);
  GtkWidget *view = webkit_web_view_new();
  gtk_window_set_child(GTK_WINDOW(window), view);
  g_signal_connect(window, "map", G_CALLBACK(on_map), NULL);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body>Halvane</body></html>", NULL);
  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  g_main_loop_run(loop);
  return 0;
}
