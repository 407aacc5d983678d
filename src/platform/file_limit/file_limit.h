#pragma once
// The process's limit of open files: a torrent of many files and the
// player's own handles need more than the usual soft default.
#include <cstdint>

namespace hv::file_limit {

// Raises the soft limit to the hard one; answers the soft limit now in
// force (0 when it cannot be read).
std::uint64_t raise_open_file_limit();

}  // namespace hv::file_limit
