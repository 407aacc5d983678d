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

// Puts `text` (UTF-8) on the clipboard. Each paste is served asynchronously
// and its stream closed asynchronously, so a program that asks for the text
// and never takes it (a large text goes out in increments, each waiting for
// the reader) holds nothing but its own transfer: never the main loop. An
// error text, or nothing on success.
std::optional<std::string> copy_text(const std::string& text);

}  // namespace hv::clipboard
