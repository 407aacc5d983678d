#pragma once
// The system clipboard (the display's CLIPBOARD selection). Main thread only.
#include <optional>
#include <string>

namespace hv::clipboard {

// Decodes the image file in the format its extension names (".png", ".jpg",
// ...; content that does not match fails) and puts the picture on the
// clipboard, offered as PNG among the display's image types. An error text,
// or nothing on success. The file is left alone.
std::optional<std::string> copy_image_file(const std::string& path);

}  // namespace hv::clipboard
