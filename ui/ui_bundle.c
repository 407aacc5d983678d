// Registers the embedded interface, so that the program itself needs no GLib.
#include <gio/gio.h>

GResource* hv_ui_get_resource(void);

void hv_ui_register(void) { g_resources_register(hv_ui_get_resource()); }
