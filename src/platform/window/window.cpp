/*
 * Keeps the program's windows by label and carries out operations on them, partly through GTK and
 * partly by talking to the X server, where GTK has no call for a position or a hint. The shared
 * state lives in windows(); an operation looks its label up with find and does nothing when the
 * window is missing. The main window stacks the page over a GL area drawn by the video renderer.
 * To have the renderer ready early, set_video_renderer and then prepare_video_context must run
 * before create_main. Events from the X server come back through on_xevent and reach the
 * registered hooks.
 */
#include "src/platform/window/window.h"

#include <epoxy/gl.h>
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <X11/Xatom.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "src/platform/transport/transport_view.h"
#include "src/platform/webview/webview.h"
#include "src/platform/window/screen_fit.h"

namespace hv::window {
namespace {

// The window pointers in these maps hold no reference. The destroy handler in make_window erases a
// window's entries, so a later window at the same address does not inherit them.
struct Windows {
  std::map<std::string, GtkWindow*, std::less<>> by_label;
  GtkGLArea* video = nullptr;
  std::shared_ptr<VideoRenderer> renderer;
  // True while the renderer has its GL objects in a context, be it the early one or the area's; it
  // keeps the renderer from being realized twice or released without need.
  bool renderer_realized = false;
  GdkGLContext* early_context = nullptr;  // the GL area's, made before it
  std::vector<std::function<void()>> after_paint;
  // Turns true once and stays so; from then on after_first_paint runs its function at once.
  bool painted = false;
  std::function<void()> main_destroyed;
  std::function<void(std::string_view, int, int)> mapped;
  // Positions asked for before the window was mapped; on_map applies each one once and removes it.
  std::map<GtkWindow*, Point> place_on_map;
  // The wish is kept after it is applied, because on_map has to send it again each time the window
  // is shown.
  std::map<GtkWindow*, bool> above;
  // The client aspect each window keeps (GTK rewrites the size hints
  // without it).
  std::map<GtkWindow*, std::pair<std::uint32_t, std::uint32_t>> aspect;
  std::function<void(std::string_view, int, int)> moved;
  // The position last told to the moved hook, so that an event which leaves it unchanged is not
  // reported.
  std::optional<Point> main_at;
  std::function<void(std::string_view, const Rect&, const Rect&)> resized_outside;
  // Empty until the first configure event of "main", which therefore sets the starting size and
  // cannot count as a resize.
  std::optional<Rect> main_rect;
  // Size changes of "main" until then are the program's own requests.
  std::chrono::steady_clock::time_point own_until{};
  // The veil's page until its first use: its web process holds tens of MiB
  // for the whole run, and most runs never change fullscreen.
  std::optional<std::string> veil_page;
};

// Made at first use and never deleted, so signal handlers that run late in the program's exit
// still find it.
Windows& windows() {
  static Windows* w = new Windows;
  return *w;
}

// The program changes the size of "main" itself: the configure events of
// the next moment are its answer, not a resize the window manager runs.
void asked(std::string_view label) {
  // Each call starts the second afresh: requests at 0 and 0.6 seconds cover size changes until
  // 1.6. Other labels need no mark, since on_xevent compares sizes for "main" alone.
  if (label == main_label) windows().own_until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
}

GtkWindow* find(std::string_view label) {
  auto it = windows().by_label.find(label);
  return it == windows().by_label.end() ? nullptr : it->second;
}

// Null on a display that is not X11, just as xid_of gives 0 for a window without an X surface yet.
// Callers test both before any X call.
Display* xdisplay_of(GtkWindow* w) {
  GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
  return GDK_IS_X11_DISPLAY(d) ? gdk_x11_display_get_xdisplay(d) : nullptr;
}

Window xid_of(GtkWindow* w) {
  GdkSurface* s = gtk_native_get_surface(GTK_NATIVE(w));
  return s != nullptr && GDK_IS_X11_SURFACE(s) ? gdk_x11_surface_get_xid(s) : 0;
}

std::vector<Rect> monitors_of(GdkDisplay* display) {
  std::vector<Rect> out;
  GListModel* list = gdk_display_get_monitors(display);
  for (guint i = 0; i < g_list_model_get_n_items(list); ++i) {
    auto* m = GDK_MONITOR(g_list_model_get_item(list, i));
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    int scale = gdk_monitor_get_scale_factor(m);
    // GDK measures monitors in application pixels while the X calls here use physical ones: 1280
    // by 720 at scale 2 becomes 2560 by 1440.
    out.push_back({g.x * scale, g.y * scale, g.width * scale, g.height * scale});
    g_object_unref(m);
  }
  return out;
}

// Unlike the items read from the monitor list, the primary monitor is only borrowed here and is
// not released.
std::optional<Rect> primary_of(GdkDisplay* display) {
  if (!GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  GdkMonitor* m = gdk_x11_display_get_primary_monitor(display);
  if (m == nullptr) return std::nullopt;
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  int scale = gdk_monitor_get_scale_factor(m);
  return Rect{g.x * scale, g.y * scale, g.width * scale, g.height * scale};
}

// Outer position and size in physical pixels, as the X server sees them.
std::optional<Rect> outer_rect(GtkWindow* w) {
  Display* dpy = xdisplay_of(w);
  Window xid = xid_of(w);
  if (dpy == nullptr || xid == 0) return std::nullopt;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy, xid, &attrs)) return std::nullopt;
  // The position in attrs is relative to the parent, which may be the window manager's frame.
  // Translating the window's own corner to the root gives the place on the screen.
  int x = 0, y = 0;
  Window child;
  if (!XTranslateCoordinates(dpy, xid, attrs.root, 0, 0, &x, &y, &child)) return std::nullopt;
  return Rect{x, y, attrs.width, attrs.height};
}

// Marked as the program's own choice, or a window manager places the
// window by its own rule.
void mark_position(Display* dpy, Window xid, Point p) {
  if (XSizeHints* hints = XAllocSizeHints()) {
    long supplied = 0;
    // The hints are read first so that a minimum size or an aspect already there survives the
    // write. If none can be read, the flags are zeroed so that no field counts as set.
    if (!XGetWMNormalHints(dpy, xid, hints, &supplied)) hints->flags = 0;
    hints->flags |= PPosition;
    hints->x = p.x;
    hints->y = p.y;
    XSetWMNormalHints(dpy, xid, hints);
    XFree(hints);
  }
}

void place(GtkWindow* w, Point p) {
  Display* dpy = xdisplay_of(w);
  Window xid = xid_of(w);
  if (dpy == nullptr || xid == 0) return;
  mark_position(dpy, xid, p);
  XMoveWindow(dpy, xid, p.x, p.y);
  XFlush(dpy);
}

// Before the window is realized, place has no X window to move and returns; the position kept for
// the map is then what takes effect.
void move_to(GtkWindow* w, Point p) {
  place(w, p);
  // GDK rewrites the size hints when it maps the window, and the window
  // manager places it then: the position is asked for again at the map.
  if (!gtk_widget_get_mapped(GTK_WIDGET(w))) windows().place_on_map[w] = p;
}

// Asks the window manager to change the state instead of writing the property, which is the way
// for a mapped window. For one not mapped yet the wish has to wait for on_map.
void net_wm_state_change(GtkWindow* w, const char* atom_name, bool add) {
  Display* dpy = xdisplay_of(w);
  Window xid = xid_of(w);
  if (dpy == nullptr || xid == 0) return;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = xid;
  ev.xclient.message_type = XInternAtom(dpy, "_NET_WM_STATE", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = add ? 1 : 0;
  ev.xclient.data.l[1] = static_cast<long>(XInternAtom(dpy, atom_name, False));
  ev.xclient.data.l[3] = 1;  // from an application
  // Sent to the root window with the two substructure masks, since that is where a window manager
  // listens for such requests.
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XFlush(dpy);
}

void net_wm_state_add(GtkWindow* w, const char* atom_name) { net_wm_state_change(w, atom_name, true); }

void no_input_hint(GtkWindow* w) {
  Display* dpy = xdisplay_of(w);
  Window xid = xid_of(w);
  if (dpy == nullptr || xid == 0) return;
  XWMHints* hints = XGetWMHints(dpy, xid);
  XWMHints fresh{};
  // A window without hints gets a fresh zeroed set; existing hints are changed in place, so their
  // other fields stay as they were.
  XWMHints* h = hints ? hints : &fresh;
  h->flags |= InputHint;
  h->input = False;
  XSetWMHints(dpy, xid, h);
  if (hints) XFree(hints);
}

// Without WM_TAKE_FOCUS and with the input hint off, a window manager never
// gives the window the focus (not even on a click).
void never_focus(GtkWindow* w) {
  // Needs the X window, so create_veil realizes the window first. A list of WM_DELETE_WINDOW and
  // WM_TAKE_FOCUS is written back with the first alone, so the window can still be asked to close.
  Display* dpy = xdisplay_of(w);
  Window xid = xid_of(w);
  if (dpy == nullptr || xid == 0) return;
  Atom* protocols = nullptr;
  int n = 0;
  if (XGetWMProtocols(dpy, xid, &protocols, &n)) {
    Atom take_focus = XInternAtom(dpy, "WM_TAKE_FOCUS", False);
    std::vector<Atom> kept;
    for (int i = 0; i < n; ++i)
      if (protocols[i] != take_focus) kept.push_back(protocols[i]);
    XSetWMProtocols(dpy, xid, kept.data(), static_cast<int>(kept.size()));
    XFree(protocols);
  }
  no_input_hint(w);
}

// Both create functions call this; the flag keeps the style from being added to the display a
// second time.
void install_css() {
  static bool done = false;
  if (done) return;
  done = true;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css,
                                  "window.hv-clear, window.hv-clear > * { background: transparent; }"
                                  " window.hv-veil { background: #000; }",
                                  -1);
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

void* lookup_symbol(const char* lib, const char* name) {
  // RTLD_NOLOAD finds a library only if the process has loaded it already, so asking for a symbol
  // does not bring in a second GL stack beside the one GDK chose.
  void* h = ::dlopen(lib, RTLD_LAZY | RTLD_NOLOAD);
  return h ? ::dlsym(h, name) : nullptr;
}

// GDK picks EGL or GLX; the lookup follows the context that is current.
void* gl_proc_address(void*, const char* name) {
  using egl_current_fn = void* (*)();
  using egl_proc_fn = void* (*)(const char*);
  // Looked up once, at the first call. The renderer is realized only after a context has been made
  // current, so the library GDK uses is loaded by then.
  static auto egl_current = reinterpret_cast<egl_current_fn>(lookup_symbol("libEGL.so.1", "eglGetCurrentContext"));
  static auto egl_proc = reinterpret_cast<egl_proc_fn>(lookup_symbol("libEGL.so.1", "eglGetProcAddress"));
  if (egl_current && egl_proc && egl_current() != nullptr) return egl_proc(name);
  using glx_proc_fn = void* (*)(const unsigned char*);
  static auto glx_proc = reinterpret_cast<glx_proc_fn>(lookup_symbol("libGLX.so.0", "glXGetProcAddressARB"));
  if (glx_proc) return glx_proc(reinterpret_cast<const unsigned char*>(name));
  return nullptr;
}

void run_after_paint() {
  Windows& w = windows();
  // Two sources lead here, the idle one after the first frame and the time limit set by
  // after_first_paint. Whichever comes second finds the flag set and does nothing.
  if (w.painted) return;
  w.painted = true;
  // The list is taken out before it is walked, and painted is already true: a function that itself
  // calls after_first_paint runs its argument at once and cannot change the list under the loop.
  for (auto& fn : std::exchange(w.after_paint, {})) fn();
}

// As a GLib source: once.
gboolean run_after_paint_source(gpointer) {
  run_after_paint();
  return G_SOURCE_REMOVE;
}

void on_first_paint(GdkFrameClock* clock, gpointer) {
  // The clock emits this signal for every frame, and only the first matters here.
  g_signal_handlers_disconnect_by_func(clock, reinterpret_cast<gpointer>(on_first_paint), nullptr);
  // Once this frame is handed over, before the next.
  g_idle_add(run_after_paint_source, nullptr);
}

// Called both when the area is realized and when a renderer is set, in whichever order these
// happen. It returns while a part is missing, and the later call does the work.
void realize_renderer() {
  Windows& w = windows();
  if (w.video == nullptr || w.renderer == nullptr || w.renderer_realized) return;
  if (!gtk_widget_get_realized(GTK_WIDGET(w.video))) return;
  gtk_gl_area_make_current(w.video);
  // An area that could not make its context reports an error here, and the renderer must not be
  // given a context that does not work.
  if (gtk_gl_area_get_error(w.video) != nullptr) return;
  w.renderer->realize(gl_proc_address, nullptr);
  w.renderer_realized = true;
}

void unrealize_renderer() {
  Windows& w = windows();
  if (w.renderer == nullptr || !w.renderer_realized) return;
  // The renderer frees its GL objects in unrealize, so a context that knows them has to be
  // current: the area's while it is realized, or else the early one.
  if (w.video != nullptr && gtk_widget_get_realized(GTK_WIDGET(w.video)))
    gtk_gl_area_make_current(w.video);
  else if (w.early_context != nullptr)
    gdk_gl_context_make_current(w.early_context);
  w.renderer->unrealize();
  w.renderer_realized = false;
}

// The page's box over the video. Each frame of the video makes GTK draw the
// window again, and with it the page's last picture, blended over the whole
// video even where (mostly everywhere, while the controls are hidden) it is
// fully clear. A picture with no pixel drawn is left out; its pixels are
// read once per picture, which the page makes only when it changes.
struct PageBox {
  // GObject requires the parent's structure to come first, as a PageBox pointer is also used as a
  // widget pointer.
  GtkWidget parent;
  // The pictures seen lately, each held (so its address is not reused)
  // with whether it was clear; a page swaps among a few buffers.
  std::vector<std::pair<GdkTexture*, bool>>* seen;
};
struct PageBoxClass {
  GtkWidgetClass parent;
};

G_DEFINE_TYPE(PageBox, page_box, GTK_TYPE_WIDGET)

bool texture_clear(PageBox* box, GdkTexture* t) {
  // A texture does not change once made, so an answer found for its address holds for as long as
  // the texture is kept alive here.
  auto& seen = *box->seen;
  for (auto& [tex, clear] : seen)
    if (tex == t) return clear;
  const int w = gdk_texture_get_width(t), h = gdk_texture_get_height(t);
  // Four bytes per pixel: a picture of 1920 by 1080 takes 8,294,400 bytes, which is why each
  // answer is kept instead of reading the pixels at every frame.
  std::vector<guchar> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  // Premultiplied: a clear pixel is four zero bytes.
  gdk_texture_download(t, px.data(), static_cast<gsize>(w) * 4);
  bool clear = std::all_of(px.begin(), px.end(), [](guchar b) { return b == 0; });
  // At most four pictures are held. A fifth pushes out the one stored first and gives back its
  // reference.
  if (seen.size() >= 4) {
    g_object_unref(seen.front().first);
    seen.erase(seen.begin());
  }
  seen.emplace_back(GDK_TEXTURE(g_object_ref(t)), clear);
  return clear;
}

bool image_clear(cairo_surface_t* image) {
  // Cairo may still hold drawing back; the flush brings it into memory before the pixels are read
  // directly.
  cairo_surface_flush(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  const int w = cairo_image_surface_get_width(image), h = cairo_image_surface_get_height(image);
  if (data == nullptr || cairo_image_surface_get_format(image) != CAIRO_FORMAT_ARGB32) return false;
  for (int y = 0; y < h; ++y) {
    // Rows are checked one by one because the stride may be larger than the width times four, and
    // the bytes between rows are no part of the picture.
    const unsigned char* row = data + static_cast<std::ptrdiff_t>(y) * stride;
    if (!std::all_of(row, row + static_cast<std::ptrdiff_t>(w) * 4, [](unsigned char b) { return b == 0; }))
      return false;
  }
  return true;
}

// How the web view hands over its picture when the page is drawn in
// software: a recording, played here into pixels at the window's scale.
bool surface_clear(cairo_surface_t* surface, int scale) {
  if (surface == nullptr) return false;
  if (cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE) return image_clear(surface);
  cairo_rectangle_t ext;
  // A recording without bounds has no size to play it into, and one under a pixel wide or high is
  // not worth it; both count as drawn.
  if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_RECORDING ||
      !cairo_recording_surface_get_extents(surface, &ext) || ext.width < 1 || ext.height < 1)
    return false;
  cairo_surface_t* image = cairo_image_surface_create(
      CAIRO_FORMAT_ARGB32, static_cast<int>(std::ceil(ext.width)) * scale, static_cast<int>(std::ceil(ext.height)) * scale);
  // With the device scale set, the recording is played in its own units yet fills the larger
  // image: a width of 800.5 is rounded up to 801 and gives 1602 pixels at scale 2.
  cairo_surface_set_device_scale(image, scale, scale);
  cairo_t* cr = cairo_create(image);
  cairo_set_source_surface(cr, surface, -ext.x, -ext.y);
  cairo_paint(cr);
  cairo_destroy(cr);
  // If the image could not be made or drawn, its zero bytes would prove nothing, so an error
  // counts as drawn.
  const bool clear = cairo_surface_status(image) == CAIRO_STATUS_SUCCESS && image_clear(image);
  cairo_surface_destroy(image);
  return clear;
}

// Whether `node` draws nothing; anything not known to be clear counts as
// drawn.
bool node_clear(PageBox* box, GskRenderNode* node) {
  switch (gsk_render_node_get_node_type(node)) {
    // A container is clear when all its children are, so an empty one is clear too. The search
    // stops at the first child that draws.
    case GSK_CONTAINER_NODE:
      for (guint i = 0; i < gsk_container_node_get_n_children(node); ++i)
        if (!node_clear(box, gsk_container_node_get_child(node, i))) return false;
      return true;
    // A clip, a transform or an opacity cannot add pixels to what its child draws, so the child's
    // answer is enough for these four kinds.
    case GSK_CLIP_NODE: return node_clear(box, gsk_clip_node_get_child(node));
    case GSK_ROUNDED_CLIP_NODE: return node_clear(box, gsk_rounded_clip_node_get_child(node));
    case GSK_TRANSFORM_NODE: return node_clear(box, gsk_transform_node_get_child(node));
    case GSK_OPACITY_NODE: return node_clear(box, gsk_opacity_node_get_child(node));
    case GSK_COLOR_NODE: return gsk_color_node_get_color(node)->alpha == 0;
    case GSK_TEXTURE_NODE: return texture_clear(box, gsk_texture_node_get_texture(node));
    case GSK_CAIRO_NODE:
      return surface_clear(gsk_cairo_node_get_surface(node), gtk_widget_get_scale_factor(GTK_WIDGET(box)));
    default: return false;
  }
}

void page_box_snapshot(GtkWidget* widget, GtkSnapshot* snapshot) {
  GtkWidget* child = gtk_widget_get_first_child(widget);
  if (child == nullptr) return;
  // The child is drawn into a snapshot of its own, so that its nodes can be examined before they
  // join the window's. A null node means it drew nothing at all.
  GtkSnapshot* own = gtk_snapshot_new();
  gtk_widget_snapshot_child(widget, child, own);
  GskRenderNode* node = gtk_snapshot_free_to_node(own);
  if (node == nullptr) return;
  if (!node_clear(reinterpret_cast<PageBox*>(widget), node)) gtk_snapshot_append_node(snapshot, node);
  gsk_render_node_unref(node);
}

void page_box_dispose(GObject* object) {
  // GObject may run dispose more than once, so the vector is emptied here after its references are
  // dropped, and deleted only in finalize. A widget of our own also has to unparent its children
  // itself.
  auto* box = reinterpret_cast<PageBox*>(object);
  while (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(box))) gtk_widget_unparent(child);
  for (auto& [tex, clear] : *box->seen) g_object_unref(tex);
  box->seen->clear();
  G_OBJECT_CLASS(page_box_parent_class)->dispose(object);
}

void page_box_finalize(GObject* object) {
  delete reinterpret_cast<PageBox*>(object)->seen;
  G_OBJECT_CLASS(page_box_parent_class)->finalize(object);
}

void page_box_class_init(PageBoxClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = page_box_dispose;
  G_OBJECT_CLASS(klass)->finalize = page_box_finalize;
  GTK_WIDGET_CLASS(klass)->snapshot = page_box_snapshot;
  // The bin layout measures the box by its child and gives the child the whole of it.
  gtk_widget_class_set_layout_manager_type(GTK_WIDGET_CLASS(klass), GTK_TYPE_BIN_LAYOUT);
}

void page_box_init(PageBox* box) { box->seen = new std::vector<std::pair<GdkTexture*, bool>>; }

GtkWidget* page_box_new(GtkWidget* child) {
  GtkWidget* box = GTK_WIDGET(g_object_new(page_box_get_type(), nullptr));
  gtk_widget_set_parent(child, box);
  return box;
}

gboolean render_video(GtkGLArea* area, GdkGLContext*, gpointer) {
  Windows& w = windows();
  if (w.renderer && w.renderer_realized) {
    // GTK has the area draw into a framebuffer of its own, not number 0, so the renderer is told
    // which one is bound.
    GLint fbo = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &fbo);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(area));
    // The widget's size is in application pixels and the framebuffer's in physical ones, hence the
    // scale.
    w.renderer->render(fbo, gtk_widget_get_width(GTK_WIDGET(area)) * scale,
                       gtk_widget_get_height(GTK_WIDGET(area)) * scale);
    return TRUE;
  }
  // Without a realized renderer the area is filled with opaque black, since the window's own
  // background is transparent.
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  return TRUE;
}

void on_map(GtkWidget* widget, gpointer label_ptr) {
  auto* label = static_cast<const std::string*>(label_ptr);
  asked(*label);  // the size it is mapped at settles first
  if (*label == main_label && !windows().painted)
    if (GdkFrameClock* fc = gtk_widget_get_frame_clock(widget))
      g_signal_connect(fc, "after-paint", G_CALLBACK(on_first_paint), nullptr);
  GtkWindow* w = GTK_WINDOW(widget);
  // Done after GDK has mapped the window and rewritten its hints. The entry is then erased, so
  // showing the window again later does not pull it back.
  if (auto it = windows().place_on_map.find(w); it != windows().place_on_map.end()) {
    place(w, it->second);
    windows().place_on_map.erase(it);
  }
  if (auto it = windows().above.find(w); it != windows().above.end() && it->second)
    net_wm_state_add(w, "_NET_WM_STATE_ABOVE");
  if (*label == veil_label) {
    net_wm_state_add(w, "_NET_WM_STATE_ABOVE");
    // GDK sets the input hint again when it maps the window.
    no_input_hint(w);
  }
  GdkSurface* s = gtk_native_get_surface(GTK_NATIVE(w));
  if (!windows().mapped || s == nullptr) return;
  // The size is known at the first layout after mapping.
  auto* tag = new std::string(*label);
  gulong* id = new gulong(0);
  *id = g_signal_connect_data(
      s, "layout", G_CALLBACK(+[](GdkSurface* surface, int width, int height, gpointer data) {
        auto* tag = static_cast<std::string*>(data);
        // Disconnecting makes this run for one layout only. The closure owns the text and lives
        // until the running handler returns, so the tag can still be read below.
        g_signal_handlers_disconnect_by_data(surface, data);
        if (windows().mapped) windows().mapped(*tag, width, height);
      }),
      tag, [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); }, GConnectFlags(0));
  delete id;
}

void on_realize_main(GtkWidget* widget, gpointer) {
  GtkWindow* w = GTK_WINDOW(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  std::optional<Rect> primary = primary_of(display);
  std::vector<Rect> all = monitors_of(display);
  // Where no monitor is marked as primary, the first in the list serves.
  if (!primary && !all.empty()) primary = all.front();
  if (!primary) return;
  int w_px = 1100, h_px = 660;
  gtk_window_get_default_size(w, &w_px, &h_px);
  // A default size of 1100 by 660 on a monitor of 1920 by 1080 at the origin gives the corner 410,
  // 210. As the window is not mapped yet, move_to also keeps it for the map.
  move_to(w, centred_on(*primary, w_px, h_px));
}

// A window manager tells a client of every move of its frame with a
// synthetic ConfigureNotify (ICCCM 4.1.5); the position is read afresh.
// Writes the kept aspect into the size hints when they do not say it yet.
void write_aspect_hint(GtkWindow* w) {
  Display* dpy = xdisplay_of(w);
  Window xid = xid_of(w);
  if (dpy == nullptr || xid == 0) return;
  // Zeros stand for no kept aspect and make the code below take the hint away. Sizes above the
  // limit are halved together: 65536 by 34000 becomes 32768 by 17000, and rounding up keeps a side
  // from reaching 0.
  std::uint32_t width = 0, height = 0;
  if (auto it = windows().aspect.find(w); it != windows().aspect.end()) std::tie(width, height) = it->second;
  // X keeps the ratio as two integers.
  constexpr std::uint32_t limit = 1 << 15;
  while (width > limit || height > limit) width = (width + 1) / 2, height = (height + 1) / 2;
  XSizeHints* hints = XAllocSizeHints();
  if (hints == nullptr) return;
  long supplied = 0;
  if (!XGetWMNormalHints(dpy, xid, hints, &supplied)) hints->flags = 0;
  bool has = (hints->flags & PAspect) != 0;
  // Writing the hints raises a property event, and on_xevent answers that by calling this function
  // again. Writing only on a difference is what ends this circle.
  bool same = width > 0 ? has && hints->min_aspect.x == int(width) && hints->min_aspect.y == int(height) &&
                              hints->max_aspect.x == int(width) && hints->max_aspect.y == int(height)
                        : !has;
  if (!same) {
    if (width > 0) {
      hints->flags |= PAspect;
      hints->min_aspect.x = hints->max_aspect.x = static_cast<int>(width);
      hints->min_aspect.y = hints->max_aspect.y = static_cast<int>(height);
    } else {
      hints->flags &= ~PAspect;
    }
    XSetWMNormalHints(dpy, xid, hints);
    XFlush(dpy);
  }
  XFree(hints);
}

gboolean on_xevent(GdkDisplay*, gpointer xev, gpointer) {
  auto* ev = static_cast<XEvent*>(xev);
  // Tells of each change of the size hints, GTK's own included, so a kept aspect that was dropped
  // is put back. Returning FALSE throughout this function lets GDK handle the events as well.
  if (ev->type == PropertyNotify && ev->xproperty.atom == XA_WM_NORMAL_HINTS) {
    for (auto& [w, ratio] : windows().aspect)
      if (xid_of(w) == ev->xproperty.window) write_aspect_hint(w);
    return FALSE;
  }
  if (ev->type != ConfigureNotify) return FALSE;
  GtkWindow* w = find(main_label);
  if (w == nullptr || xid_of(w) != ev->xconfigure.window) return FALSE;
  std::optional<Rect> r = outer_rect(w);
  if (!r) return FALSE;
  Windows& all = windows();
  const std::optional<Rect> before = all.main_rect;
  // Stored even while changes count as the program's own, so that the next outside resize is
  // compared with the true last size. It is stored before the hook runs, so a hook that leads back
  // here sees the new value.
  all.main_rect = *r;
  if (before && (before->w != r->w || before->h != r->h) && std::chrono::steady_clock::now() >= all.own_until &&
      all.resized_outside)
    all.resized_outside(main_label, *before, *r);
  Point at{r->x, r->y};
  // A resize that keeps the top-left corner ends here and does not reach the moved hook.
  if (all.main_at && all.main_at->x == at.x && all.main_at->y == at.y) return FALSE;
  all.main_at = at;
  if (all.moved) all.moved(main_label, at.x, at.y);
  return FALSE;
}

void follow_moves(GdkDisplay* display) {
  if (!GDK_IS_X11_DISPLAY(display)) return;
  g_signal_connect(display, "xevent", G_CALLBACK(on_xevent), nullptr);
}

// The page's web view over the video.
void add_page(GtkOverlay* overlay, const std::string& page_uri) {
  WebKitWebView* view = hv::webview::create_view({.transparent = true, .label = std::string(main_label)});
  hv::transport::attach(view, std::string(main_label));
  gtk_widget_set_hexpand(GTK_WIDGET(view), TRUE);
  gtk_widget_set_vexpand(GTK_WIDGET(view), TRUE);
  GtkWidget* page_box = page_box_new(GTK_WIDGET(view));
  gtk_widget_set_hexpand(page_box, TRUE);
  gtk_widget_set_vexpand(page_box, TRUE);
  gtk_overlay_add_overlay(overlay, page_box);
  // A window gives the keyboard to a child when it maps: a page added after
  // that takes it itself.
  GtkWidget* root = GTK_WIDGET(gtk_widget_get_root(GTK_WIDGET(overlay)));
  if (root != nullptr && gtk_widget_get_mapped(root) && gtk_window_get_focus(GTK_WINDOW(root)) == nullptr)
    gtk_widget_grab_focus(GTK_WIDGET(view));
  // Comes last, so the view is attached to the transport and placed in the window before its page
  // starts to load.
  webkit_web_view_load_uri(view, page_uri.c_str());
}

GtkWindow* make_window(const std::string& label) {
  GtkWindow* w = GTK_WINDOW(gtk_window_new());
  // The handler runs long after this call, so it gets a copy of the label, which is deleted
  // together with its closure.
  auto* owned_label = new std::string(label);
  g_signal_connect_data(w, "map", G_CALLBACK(on_map), owned_label,
                        [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); }, GConnectFlags(0));
  g_signal_connect(w, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                     windows().place_on_map.erase(GTK_WINDOW(widget));
                     windows().above.erase(GTK_WINDOW(widget));
                     windows().aspect.erase(GTK_WINDOW(widget));
                     auto& by = windows().by_label;
                     for (auto it = by.begin(); it != by.end(); ++it)
                       if (GTK_WIDGET(it->second) == widget) {
                         // Read before the entry is erased, because the key goes with it. The hook
                         // runs after the erase, so exists() is already false for "main" when it
                         // is told.
                         bool was_main = it->first == main_label;
                         by.erase(it);
                         if (was_main && windows().main_destroyed) windows().main_destroyed();
                         break;
                       }
                   }),
                   nullptr);
  windows().by_label.emplace(label, w);
  return w;
}

}  // namespace

// The result is empty on success and otherwise says what went wrong.
std::string create_main(const std::string& page_uri) {
  if (find(main_label)) return "the window already exists";
  install_css();
  GtkWindow* w = make_window(std::string(main_label));
  gtk_window_set_title(w, "Halvane");
  gtk_window_set_decorated(w, FALSE);
  gtk_window_set_default_size(w, 1100, 660);
  gtk_widget_add_css_class(GTK_WIDGET(w), "hv-clear");

  GtkWidget* overlay = gtk_overlay_new();
  gtk_widget_set_size_request(overlay, 480, 320);
  GtkWidget* video = gtk_gl_area_new();
  // With auto render off, a redraw caused by the page alone shows the last video frame again;
  // queue_video_render asks for a new one.
  gtk_gl_area_set_auto_render(GTK_GL_AREA(video), FALSE);
  g_signal_connect(video, "render", G_CALLBACK(render_video), nullptr);
  if (windows().early_context != nullptr)
    g_signal_connect(video, "create-context", G_CALLBACK(+[](GtkGLArea*, gpointer) -> GdkGLContext* {
                       // The area gets the very context in which the renderer was realized, so its
                       // GL objects stay valid. The extra reference is for the area, which takes
                       // ownership of what this handler returns.
                       return GDK_GL_CONTEXT(g_object_ref(windows().early_context));
                     }), nullptr);
  // Connected to run after the area's own realize step, which makes the context. The unrealize
  // handler below runs before the area gives that context up.
  g_signal_connect_after(video, "realize", G_CALLBACK(+[](GtkWidget*, gpointer) { realize_renderer(); }), nullptr);
  g_signal_connect(video, "unrealize", G_CALLBACK(+[](GtkWidget*, gpointer) { unrealize_renderer(); }), nullptr);
  g_signal_connect(video, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { windows().video = nullptr; }), nullptr);
  windows().video = GTK_GL_AREA(video);
  gtk_overlay_set_child(GTK_OVERLAY(overlay), video);
  gtk_window_set_child(w, overlay);
  // Connected before the video is realized further down, since that realizes the window too and
  // on_realize_main would otherwise miss it.
  g_signal_connect(w, "realize", G_CALLBACK(on_realize_main), nullptr);
  follow_moves(gtk_widget_get_display(GTK_WIDGET(w)));
  // The GL area (with it the window) is realized before the page is added:
  // without an early context, this is where the player's renderer is made
  // and a file given at launch opens.
  gtk_widget_realize(video);

  if (windows().early_context != nullptr) {
    // The web process and the page's load would take the CPU the preloaded
    // file's first picture needs.
    after_first_paint([overlay = GTK_OVERLAY(g_object_ref(overlay)), uri = page_uri] {
      add_page(overlay, uri);
      g_object_unref(overlay);
    });
  } else {
    // Without an early context there is no preloaded picture to wait for, and the page is added at
    // once.
    add_page(GTK_OVERLAY(overlay), page_uri);
  }
  return {};
}

std::string create_veil(const std::string& page_uri) {
  if (find(veil_label)) return "the window already exists";
  install_css();
  GtkWindow* w = make_window(std::string(veil_label));
  gtk_window_set_title(w, "");
  gtk_window_set_decorated(w, FALSE);
  // Such a window takes its size from its content, which is why set_size treats it apart.
  gtk_window_set_resizable(w, FALSE);
  gtk_window_set_default_size(w, 320, 200);
  // Black until its page has drawn, which at a first use comes after the show.
  gtk_widget_add_css_class(GTK_WIDGET(w), "hv-veil");
  // A window manager lifts a fullscreen window above every other unless it
  // is that window's own: the veil stays over "main" in fullscreen too.
  if (GtkWindow* main = find(main_label)) gtk_window_set_transient_for(w, main);
  // Realized now because the hints and never_focus below need an X window, which otherwise comes
  // only with the first show.
  gtk_widget_realize(GTK_WIDGET(w));
  if (GdkSurface* s = gtk_native_get_surface(GTK_NATIVE(w)); s && GDK_IS_X11_SURFACE(s)) {
    gdk_x11_surface_set_skip_taskbar_hint(s, TRUE);
    gdk_x11_surface_set_skip_pager_hint(s, TRUE);
  }
  never_focus(w);
  // Only kept here; wake makes the view and loads the page when the veil is first used.
  windows().veil_page = page_uri;
  return {};
}

namespace {
// The veil's web view and page, at the first operation on the veil (the
// page places it before it shows it).
void wake(std::string_view label) {
  Windows& all = windows();
  if (label != veil_label || !all.veil_page) return;
  // Taken out and reset before the view is made, so the page is created at most once. The reset is
  // needed because an optional still counts as filled after its value was moved away.
  std::string uri = std::move(*all.veil_page);
  all.veil_page.reset();
  GtkWindow* w = find(veil_label);
  if (w == nullptr) return;
  WebKitWebView* view = hv::webview::create_view({.transparent = false, .label = std::string(veil_label)});
  GdkRGBA black{0, 0, 0, 1};
  webkit_web_view_set_background_color(view, &black);
  hv::transport::attach(view, std::string(veil_label));
  // Together with never_focus on the window, this keeps the keyboard away from the veil's page.
  gtk_widget_set_focusable(GTK_WIDGET(view), FALSE);
  gtk_window_set_child(w, GTK_WIDGET(view));
  webkit_web_view_load_uri(view, uri.c_str());
}
}  // namespace

bool exists(std::string_view label) { return find(label) != nullptr; }

// The pointer is borrowed: it is null for an unknown label and valid only until the window is
// destroyed.
void* gtk_window(std::string_view label) { return find(label); }

bool is_visible(std::string_view label) {
  GtkWindow* w = find(label);
  return w != nullptr && gtk_widget_get_visible(GTK_WIDGET(w));
}

void show_without_focus(std::string_view label) {
  wake(label);
  GtkWindow* w = find(label);
  if (w == nullptr || gtk_widget_get_visible(GTK_WIDGET(w))) return;
  // A zero user time asks the window manager not to focus the new window.
  if (GdkSurface* s = gtk_native_get_surface(GTK_NATIVE(w)); s && GDK_IS_X11_SURFACE(s))
    gdk_x11_surface_set_user_time(s, 0);
  gtk_widget_set_visible(GTK_WIDGET(w), TRUE);
}

void present(std::string_view label) {
  wake(label);
  if (GtkWindow* w = find(label)) gtk_window_present(w);
}

void unminimize_and_focus(std::string_view label) {
  asked(label);
  GtkWindow* w = find(label);
  // A window that was hidden on purpose stays hidden, as presenting it would show it.
  if (w == nullptr || !gtk_widget_get_visible(GTK_WIDGET(w))) return;
  gtk_window_unminimize(w);
  gtk_window_present(w);
}

void ensure_on_screen(std::string_view label) {
  GtkWindow* w = find(label);
  if (w == nullptr) return;
  std::optional<Rect> rect = outer_rect(w);
  if (!rect) return;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  // There is no fallback to the first monitor as in on_realize_main: without a primary monitor the
  // window stays where it is.
  if (auto to = ensure_window_on_screen(*rect, monitors_of(display), primary_of(display))) move_to(w, *to);
}

void set_video_renderer(std::shared_ptr<VideoRenderer> renderer) {
  // The old renderer has to release its GL objects while it is still the stored one. The new one
  // is realized at once if the area is ready, else when it is realized. A null renderer is allowed
  // and leaves the video black.
  unrealize_renderer();
  windows().renderer = std::move(renderer);
  realize_renderer();
  queue_video_render();
}

void after_first_paint(std::function<void()> fn, unsigned limit_ms) {
  Windows& w = windows();
  if (w.painted) {
    fn();
    return;
  }
  // The timer starts with the first waiting function and serves those that join later: after a
  // first limit of 3000, a second call with 500 still waits up to the first limit.
  if (w.after_paint.empty()) g_timeout_add(limit_ms, run_after_paint_source, nullptr);
  w.after_paint.push_back(std::move(fn));
}

bool prepare_video_context() {
  Windows& w = windows();
  // Works only with a renderer set and before the GL area exists, because create_main connects the
  // early context while it builds the area.
  if (w.renderer == nullptr || w.renderer_realized || w.early_context != nullptr || w.video != nullptr) return false;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return false;
  GError* err = nullptr;
  GdkGLContext* c = gdk_display_create_gl_context(display, &err);
  // A context that cannot be realized is released and becomes null, so it leads to the same return
  // as one that could not be created.
  if (c != nullptr && !gdk_gl_context_realize(c, &err)) g_clear_object(&c);
  g_clear_error(&err);
  if (c == nullptr) return false;  // the GL area makes its own
  w.early_context = c;
  gdk_gl_context_make_current(c);
  w.renderer->realize(gl_proc_address, nullptr);
  w.renderer_realized = true;
  // The context is not left current, so that other GL code does not draw into it by accident;
  // later users make it current themselves.
  gdk_gl_context_clear_current();
  return true;
}

void queue_video_render() {
  // Runs the request on the main context, so a renderer may call this from its own thread. The
  // area is looked up when the request runs, and one destroyed in the meantime is found as null.
  g_main_context_invoke(
      nullptr,
      [](gpointer) -> gboolean {
        if (GtkGLArea* area = windows().video) gtk_gl_area_queue_render(area);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// This and the next three setters each hold one function, and a later call replaces the earlier
// one.
void on_main_destroyed(std::function<void()> fn) { windows().main_destroyed = std::move(fn); }

void on_mapped(std::function<void(std::string_view, int, int)> fn) { windows().mapped = std::move(fn); }

void on_moved(std::function<void(std::string_view, int, int)> fn) { windows().moved = std::move(fn); }
void on_resized_outside(std::function<void(std::string_view, const Rect&, const Rect&)> fn) {
  windows().resized_outside = std::move(fn);
}

std::optional<Point> min_size_of(std::string_view label) {
  GtkWindow* w = find(label);
  Display* dpy = w ? xdisplay_of(w) : nullptr;
  Window xid = w ? xid_of(w) : 0;
  if (dpy == nullptr || xid == 0) return std::nullopt;
  XSizeHints* hints = XAllocSizeHints();
  if (hints == nullptr) return std::nullopt;
  long supplied = 0;
  std::optional<Point> out;
  // The minimum as the X server holds it, in physical pixels, and nothing when the hints name
  // none.
  if (XGetWMNormalHints(dpy, xid, hints, &supplied) && (hints->flags & PMinSize))
    out = Point{hints->min_width, hints->min_height};
  XFree(hints);
  return out;
}

std::optional<Rect> outer_rect_of(std::string_view label) {
  GtkWindow* w = find(label);
  return w ? outer_rect(w) : std::nullopt;
}

int scale_factor(std::string_view label) {
  GtkWindow* w = find(label);
  return w ? gtk_widget_get_scale_factor(GTK_WIDGET(w)) : 1;
}

std::optional<Point> inner_size(std::string_view label) {
  GtkWindow* w = find(label);
  if (w == nullptr) return std::nullopt;
  if (std::optional<Rect> r = outer_rect(w)) return Point{r->w, r->h};
  // Before there is an X window to ask, GTK's own size is used, brought to physical pixels by the
  // scale.
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  return Point{gtk_widget_get_width(GTK_WIDGET(w)) * s, gtk_widget_get_height(GTK_WIDGET(w)) * s};
}

std::optional<MonitorInfo> current_monitor(std::string_view label) {
  GtkWindow* w = find(label);
  if (w == nullptr) return std::nullopt;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  GdkSurface* s = gtk_native_get_surface(GTK_NATIVE(w));
  GdkMonitor* m = s ? gdk_display_get_monitor_at_surface(display, s) : nullptr;
  // A window without a surface, or on no known monitor, is treated as being on the primary one.
  if (m == nullptr && GDK_IS_X11_DISPLAY(display)) m = gdk_x11_display_get_primary_monitor(display);
  if (m == nullptr) return std::nullopt;
  MonitorInfo out;
  if (const char* c = gdk_monitor_get_connector(m)) out.name = c;
  out.scale = gdk_monitor_get_scale_factor(m);
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  out.rect = {g.x * out.scale, g.y * out.scale, g.width * out.scale, g.height * out.scale};
  // The full monitor is the work area until X11 gives a smaller one, such as the part a panel
  // leaves free.
  GdkRectangle wa = g;
  if (GDK_IS_X11_MONITOR(m)) gdk_x11_monitor_get_workarea(m, &wa);
  out.work = {wa.x * out.scale, wa.y * out.scale, wa.width * out.scale, wa.height * out.scale};
  return out;
}

void set_min_size(std::string_view label, int width, int height) {
  asked(label);
  GtkWindow* w = find(label);
  if (w == nullptr) return;
  // The child's request is in application pixels and the hint further down in physical ones: 480
  // at scale 2 is asked of GTK as 480 and written as 960. Values under 1 are raised to 1.
  if (GtkWidget* child = gtk_window_get_child(w)) gtk_widget_set_size_request(child, std::max(1, width), std::max(1, height));
  // GTK tells the window manager at its next layout; a size set before that
  // would still meet the old minimum.
  Display* dpy = xdisplay_of(w);
  Window xid = xid_of(w);
  if (dpy == nullptr || xid == 0) return;
  if (XSizeHints* hints = XAllocSizeHints()) {
    long supplied = 0;
    if (!XGetWMNormalHints(dpy, xid, hints, &supplied)) hints->flags = 0;
    int s = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
    hints->flags |= PMinSize;
    hints->min_width = std::max(1, width) * s;
    hints->min_height = std::max(1, height) * s;
    XSetWMNormalHints(dpy, xid, hints);
    XFree(hints);
    XFlush(dpy);
  }
}

namespace {
// GTK keeps the size it was last given and lays the window out at it again,
// so it learns every size set from here.
void remember_size(GtkWindow* w, int width_px, int height_px) {
  // GTK counts in whole application pixels, so the division rounds down: 1101 at scale 2 is
  // remembered as 550.
  int s = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
  gtk_window_set_default_size(w, std::max(1, width_px / s), std::max(1, height_px / s));
}
}  // namespace

void set_size(std::string_view label, int width, int height) {
  asked(label);
  // Comes before the child is looked up, since the veil's child is the view that wake makes. The
  // width and height are physical pixels.
  wake(label);
  GtkWindow* w = find(label);
  if (w == nullptr || width < 1 || height < 1) return;
  if (!gtk_window_get_resizable(w)) {
    // Such a window is as large as its content asks.
    int s = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
    if (GtkWidget* child = gtk_window_get_child(w)) gtk_widget_set_size_request(child, width / s, height / s);
    return;
  }
  remember_size(w, width, height);
  Display* dpy = xdisplay_of(w);
  Window xid = xid_of(w);
  if (dpy == nullptr || xid == 0) return;
  XResizeWindow(dpy, xid, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFlush(dpy);
}

void set_position(std::string_view label, int x, int y) {
  wake(label);
  if (GtkWindow* w = find(label)) move_to(w, {x, y});
}

void set_outer(std::string_view label, const Rect& r) {
  asked(label);
  wake(label);
  GtkWindow* w = find(label);
  if (w == nullptr || r.w < 1 || r.h < 1) return;
  remember_size(w, r.w, r.h);
  Display* dpy = xdisplay_of(w);
  Window xid = xid_of(w);
  if (dpy == nullptr || xid == 0) return;
  mark_position(dpy, xid, {r.x, r.y});
  // Position and size go in one request, so the window does not show for a moment at the new place
  // with the old size.
  XMoveResizeWindow(dpy, xid, r.x, r.y, static_cast<unsigned>(r.w), static_cast<unsigned>(r.h));
  XFlush(dpy);
}

void set_always_on_top(std::string_view label, bool on) {
  wake(label);
  GtkWindow* w = find(label);
  if (w == nullptr) return;
  // Kept whether or not the window is mapped; the message is sent now only if it is, and otherwise
  // on_map sends it.
  windows().above[w] = on;
  if (gtk_widget_get_mapped(GTK_WIDGET(w))) net_wm_state_change(w, "_NET_WM_STATE_ABOVE", on);
}

void set_fullscreen(std::string_view label, bool on) {
  asked(label);
  GtkWindow* w = find(label);
  if (w == nullptr) return;
  // This is a request to the window manager, so is_fullscreen may still give the old answer right
  // after it.
  if (on) gtk_window_fullscreen(w);
  else gtk_window_unfullscreen(w);
}

bool is_fullscreen(std::string_view label) {
  GtkWindow* w = find(label);
  return w != nullptr && gtk_window_is_fullscreen(w);
}

bool is_maximized(std::string_view label) {
  GtkWindow* w = find(label);
  return w != nullptr && gtk_window_is_maximized(w);
}

void toggle_maximize(std::string_view label) {
  asked(label);
  GtkWindow* w = find(label);
  if (w == nullptr) return;
  if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
  else gtk_window_maximize(w);
}

void minimize(std::string_view label) {
  asked(label);
  if (GtkWindow* w = find(label)) gtk_window_minimize(w);
}

void hide(std::string_view label) {
  // Does not wake the veil: a veil that was never used needs no page to be hidden.
  if (GtkWindow* w = find(label)) gtk_widget_set_visible(GTK_WIDGET(w), FALSE);
}

void close(std::string_view label) {
  // Goes through the window's close request, which a handler may refuse; destroy below does not
  // ask.
  if (GtkWindow* w = find(label)) gtk_window_close(w);
}

void destroy(std::string_view label) {
  if (GtkWindow* w = find(label)) gtk_window_destroy(w);
}

void set_title(std::string_view label, const std::string& title) {
  if (GtkWindow* w = find(label)) gtk_window_set_title(w, title.c_str());
}

void set_aspect(std::string_view label, std::uint32_t width, std::uint32_t height) {
  GtkWindow* w = find(label);
  if (w == nullptr) return;
  // Both sides have to be above zero; a zero in either one drops the kept aspect, and the call
  // below then takes the hint away.
  if (width > 0 && height > 0) windows().aspect[w] = {width, height};
  else windows().aspect.erase(w);
  write_aspect_hint(w);
}

namespace {
// What GDK needs to hand a drag to the window manager. Both pointers are borrowed and meant for
// use at once.
struct Press {
  GdkToplevel* toplevel = nullptr;
  GdkDevice* pointer = nullptr;
  double x = 0, y = 0;
};
std::optional<Press> press_on(std::string_view label) {
  GtkWindow* w = find(label);
  if (w == nullptr) return std::nullopt;
  GdkSurface* s = gtk_native_get_surface(GTK_NATIVE(w));
  if (s == nullptr || !GDK_IS_TOPLEVEL(s)) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(w)));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::nullopt;
  Press p{GDK_TOPLEVEL(s), pointer};
  // No GDK event is passed in, so the pointer's place is asked for now, in the coordinates of the
  // window's surface.
  gdk_surface_get_device_position(s, pointer, &p.x, &p.y, nullptr);
  return p;
}
}  // namespace

bool begin_move(std::string_view label) {
  std::optional<Press> p = press_on(label);
  if (!p) return false;
  // The 1 is the primary mouse button, taken as the one held down. The window manager runs the
  // move from here, and true says only that it was asked for.
  gdk_toplevel_begin_move(p->toplevel, p->pointer, 1, p->x, p->y, GDK_CURRENT_TIME);
  return true;
}

bool begin_resize(std::string_view label, std::string_view direction) {
  static const std::map<std::string_view, GdkSurfaceEdge> edges = {
      {"North", GDK_SURFACE_EDGE_NORTH},         {"South", GDK_SURFACE_EDGE_SOUTH},
      {"East", GDK_SURFACE_EDGE_EAST},           {"West", GDK_SURFACE_EDGE_WEST},
      {"NorthEast", GDK_SURFACE_EDGE_NORTH_EAST}, {"NorthWest", GDK_SURFACE_EDGE_NORTH_WEST},
      {"SouthEast", GDK_SURFACE_EDGE_SOUTH_EAST}, {"SouthWest", GDK_SURFACE_EDGE_SOUTH_WEST}};
  auto edge = edges.find(direction);
  // The names must match exactly, so "north" finds nothing; an unknown direction returns false
  // before the pointer is looked at.
  if (edge == edges.end()) return false;
  std::optional<Press> p = press_on(label);
  if (!p) return false;
  gdk_toplevel_begin_resize(p->toplevel, edge->second, p->pointer, 1, p->x, p->y, GDK_CURRENT_TIME);
  return true;
}

}  // namespace hv::window
