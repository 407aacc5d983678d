/* The peer of the hand-over figure: GTK's own single-instance road. The
 * first copy holds itself open; a later one with files forwards them to it
 * over D-Bus and ends. The first appends "opened" to the file named by
 * HV_BENCH_REPORT for each forwarded open. */
#include <gtk/gtk.h>
#include <stdio.h>

static void on_activate(GApplication *app, gpointer data) { g_application_hold(app); }

static void on_open(GApplication *app, GFile **files, gint n, const gchar *hint, gpointer data) {
  const char *path = g_getenv("HV_BENCH_REPORT");
  FILE *f = path ? fopen(path, "a") : NULL;
  if (f) {
    fprintf(f, "opened %d\n", n);
    fclose(f);
  }
}

int main(int argc, char **argv) {
  GtkApplication *app = gtk_application_new("app.halvane.bench.handover", G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), NULL);
  g_signal_connect(app, "open", G_CALLBACK(on_open), NULL);
  int status = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  return status;
}
