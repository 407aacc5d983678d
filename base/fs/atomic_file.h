#pragma once
// Whole-file reads and crash-safe rewrites of the program's stored files.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace hv::fs {

// Writes `bytes` to a temporary file beside `path`, flushes it to disk, then
// renames it over `path` and syncs the folder, so a reader sees either the
// old file or the whole new one. The temporary file is removed on failure.
// `mode` is the new file's (before the umask); private stores pass 0600.
std::error_code write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// Reads a whole regular file of at most `max_bytes`; a larger file fails with
// std::errc::file_too_large rather than being cut.
std::error_code read_file(const std::filesystem::path& path, std::string& out,
                          std::size_t max_bytes = 64u << 20);

}  // namespace hv::fs
