// The least a web interface over the video costs: a GTK window holding one
// transparent web view on a one-line page, no player and no video. Its centre
// changes a few times a second so the playing bench sees a live window.
//   bench_bare_webview WIDTH HEIGHT
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdlib>

namespace {

constexpr const char* kPage =
    "<html><body style='margin:0;background:transparent;color:#fff;font:24px sans-serif'>"
    "<div id=t style='position:fixed;left:50%;top:50%;transform:translate(-50%,-50%)'></div>"
    "<script>let n=0;setInterval(()=>{document.getElementById('t').textContent=++n},200)</script>"
    "</body></html>";

int width = 1135, height = 640;

void activate(GtkApplication* app, gpointer) {
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GtkWidget* view = webkit_web_view_new();
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, nullptr);
  gtk_window_set_child(GTK_WINDOW(window), view);
  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    width = std::atoi(argv[1]);
    height = std::atoi(argv[2]);
  }
  GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), nullptr);
  // The size is ours, not a file list for GApplication.
  char* only_name[] = {argv[0], nullptr};
  const int rc = g_application_run(G_APPLICATION(app), 1, only_name);
  g_object_unref(app);
  return rc;
}
