/*
 * Holds back the closing of a GTK window so that its page can react first. The first close request
 * runs tell_page and starts a timer, and the window is destroyed when that fires.
 */
#include "src/platform/close_request/close_request.h"

#include <gtk/gtk.h>

namespace hv::close_request {
namespace {

struct State {
  std::function<void()> tell_page;
  unsigned delay_ms;
  // Set by the first request and never cleared, so later ones start no second timer.
  bool closing = false;
};

}  // namespace

void attach(void* gtk_window, std::function<void()> tell_page, unsigned delay_ms) {
  if (gtk_window == nullptr) return;
  auto* state = new State{std::move(tell_page), delay_ms};
  // The window owns the state, so both go together; the timer uses only its weak reference once it
  // is started.
  g_object_set_data_full(G_OBJECT(gtk_window), "hv-close-request", state,
                         [](gpointer p) { delete static_cast<State*>(p); });
  g_signal_connect(gtk_window, "close-request", G_CALLBACK(+[](GtkWindow* w, gpointer data) -> gboolean {
                     auto* s = static_cast<State*>(data);
                     if (s->closing) return TRUE;  // already on its way
                     s->closing = true;
                     if (s->tell_page) s->tell_page();
                     // A weak pointer: the window may be destroyed meanwhile.
                     auto* weak = new GWeakRef;
                     g_weak_ref_init(weak, w);
                     g_timeout_add_full(G_PRIORITY_DEFAULT, s->delay_ms, [](gpointer p) -> gboolean {
                       auto* ref = static_cast<GWeakRef*>(p);
                       // Gives a strong reference, or null when the window is already gone.
                       if (GObject* o = static_cast<GObject*>(g_weak_ref_get(ref))) {
                         gtk_window_destroy(GTK_WINDOW(o));
                         g_object_unref(o);
                       }
                       return G_SOURCE_REMOVE;
                     }, weak, [](gpointer p) {
                       g_weak_ref_clear(static_cast<GWeakRef*>(p));
                       delete static_cast<GWeakRef*>(p);
                     });
                     // TRUE stops GTK's default handler, which would destroy the window at once.
                     return TRUE;
                   }),
                   state);
}

}  // namespace hv::close_request
