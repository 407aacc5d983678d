#pragma once
// What the user gave the program in this run: folders chosen in a folder
// dialog, and files opened from the command line, a dialog, a drop or loaded
// by the player. A page names only these (or the program's own folders)
// when a command writes, lists or probes the file system. Thread-safe.
#include <filesystem>
#include <string>

namespace hv::path_grants {

void grant_folder(const std::filesystem::path& folder);
void grant_file(const std::filesystem::path& file);

// `folder` is one the user chose (the same folder, links resolved).
bool folder_chosen(const std::filesystem::path& folder);

// `file` is one given to the program (the same file, links resolved).
bool file_given(const std::filesystem::path& file);

// `path` is a chosen folder or lies below one, or is a given file or lies
// directly in the folder of one. Links are resolved first, so a link inside
// a chosen folder leads nowhere else.
bool may_look(const std::filesystem::path& path);

// `path` is `folder` or lies below it, both resolved; false for a relative path.
bool lies_in(const std::filesystem::path& path, const std::filesystem::path& folder);

// Forgets every grant (tests).
void reset();

}  // namespace hv::path_grants
