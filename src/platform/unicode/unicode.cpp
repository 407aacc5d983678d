/*
 * Lower-cases UTF-8 through GLib, validating first because g_utf8_strdown expects valid input;
 * text holding a NUL also fails and returns unchanged.
 */
#include "src/platform/unicode/unicode.h"

#include <glib.h>

namespace hv::unicode {

std::string lower(std::string_view text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
  gchar* l = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out = l != nullptr ? l : std::string(text);
  g_free(l);
  return out;
}

}  // namespace hv::unicode
