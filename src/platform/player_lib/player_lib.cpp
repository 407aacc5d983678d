/*
 * Loads the mpv library once per process and, when that fails, works out why. try_load prefers a
 * copy beside the program and otherwise leaves the search to the dynamic loader. On failure the
 * library's ELF headers are parsed for the names it needs, and those are looked up in the loader's
 * usual directories to list what is missing. load_libmpv_library stores the handle and error in
 * process-wide state, which the two accessors read without a lock, so it has to return before they
 * are used.
 */
#include "src/platform/player_lib/player_lib.h"

#include <dlfcn.h>
#include <glob.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/app_dir/app_dir.h"
#include "base/log/log.h"

namespace hv::player_lib {
namespace fs = std::filesystem;
namespace {

// Copies a T from byte offset off, or returns false if it would run past the end. Subtracting
// after the first test avoids the overflow that off + sizeof(T) could have, and memcpy allows
// unaligned offsets.
template <typename T>
bool read_at(std::string_view b, std::uint64_t off, T& out) {
  if (off > b.size() || b.size() - off < sizeof(T)) return false;
  std::memcpy(&out, b.data() + off, sizeof(T));
  return true;
}

// One program header, widened to 64 bits so that both ELF classes share the code after parsing.
struct Seg {
  std::uint64_t type, offset, vaddr, filesz;
};

// Type 1 is a loadable segment. With vaddr 0x2000, offset 0x1000 and filesz 0x500, address 0x2010
// maps to 0x1010. The limit is filesz, because memory past it has no bytes in the file.
std::optional<std::uint64_t> vaddr_to_offset(const std::vector<Seg>& segs, std::uint64_t addr) {
  for (const Seg& s : segs)
    if (s.type == 1 && addr >= s.vaddr && addr - s.vaddr < s.filesz) return addr - s.vaddr + s.offset;
  return std::nullopt;
}

bool file_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// dlerror gives only text, so the number is derived from its wording. The missing-file test comes
// first, so a path that happens to contain "ELF" does not turn that case into 8.
std::uint32_t code_for(const std::string& text) {
  if (text.find("No such file") != std::string::npos) return 2;   // ENOENT
  if (text.find("ELF") != std::string::npos || text.find("too short") != std::string::npos)
    return 8;                                                      // ENOEXEC
  if (text.find("ermission") != std::string::npos) return 13;     // EACCES
  return 1;
}

// Appends directories in file order. The depth limit ends files that include each other, and a
// file that cannot be opened simply adds nothing.
void read_ld_conf(const fs::path& file, std::vector<fs::path>& out, int depth) {
  if (depth > 4) return;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string w;
    if (!(words >> w)) continue;
    if (w == "include") {
      std::string pattern;
      while (words >> pattern) {
        if (pattern[0] != '/') pattern = (file.parent_path() / pattern).string();
        glob_t g{};
        if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
          for (std::size_t i = 0; i < g.gl_pathc; ++i) read_ld_conf(g.gl_pathv[i], out, depth + 1);
        ::globfree(&g);
      }
    } else if (w[0] == '/') {
      out.emplace_back(w);
    }
  }
}

// Empty parts are dropped, so ":/a::/b" gives "/a" and "/b".
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    std::string_view part = s.substr(start, at == std::string_view::npos ? s.npos : at - start);
    if (!part.empty()) out.emplace_back(part);
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Reads the whole library to find its dependencies. If it cannot be opened, missing stays empty
// and only the text and code are reported.
MpvLoadError failure(const fs::path& file, std::string text, std::uint32_t code) {
  MpvLoadError e;
  e.code = code;
  e.message = std::move(text);
  std::ifstream in(file, std::ios::binary);
  if (in) {
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ElfDeps deps = read_elf_deps(bytes);
    e.missing = missing_dependencies(deps.needed, library_search_dirs(file.parent_path(), deps.runpath));
  }
  return e;
}

std::optional<MpvLoadError>& slot() {
  static std::optional<MpvLoadError> s;
  return s;
}
void* g_handle = nullptr;

}  // namespace

// Returns the needed names and search path, or an empty result as soon as a read falls outside the
// data, so callers never get a partial list.
ElfDeps read_elf_deps(std::string_view b) {
  ElfDeps none;
  // The literal is split because "\x7fE" would take the E as another hex digit. Byte 5 is the data
  // encoding and byte 4 the class: 1 for 32-bit, 2 for 64-bit.
  if (b.size() < 16 || b.substr(0, 4) != "\x7f" "ELF" || b[5] != 1) return none;  // little-endian only
  bool is64 = b[4] == 2;
  if (!is64 && b[4] != 1) return none;
  std::uint64_t phoff = 0;
  std::uint16_t phentsize = 0, phnum = 0;
  if (is64) {
    // The program header table's offset, entry size and entry count; the 32-bit branch reads the
    // same three from their earlier positions.
    if (!read_at(b, 32, phoff) || !read_at(b, 54, phentsize) || !read_at(b, 56, phnum)) return none;
  } else {
    std::uint32_t off32;
    if (!read_at(b, 28, off32) || !read_at(b, 42, phentsize) || !read_at(b, 44, phnum)) return none;
    phoff = off32;
  }
  std::vector<Seg> segs;
  for (std::uint16_t i = 0; i < phnum; ++i) {
    std::uint64_t at = phoff + std::uint64_t(i) * phentsize;
    Seg s{};
    if (is64) {
      std::uint32_t type;
      // The two classes place the fields differently, so each has its own offsets: the file size
      // is at 32 here and at 16 in the 32-bit layout.
      if (!read_at(b, at, type) || !read_at(b, at + 8, s.offset) || !read_at(b, at + 16, s.vaddr) ||
          !read_at(b, at + 32, s.filesz))
        return none;
      s.type = type;
    } else {
      std::uint32_t type, off, vaddr, filesz;
      if (!read_at(b, at, type) || !read_at(b, at + 4, off) || !read_at(b, at + 8, vaddr) ||
          !read_at(b, at + 16, filesz))
        return none;
      s = {type, off, vaddr, filesz};
    }
    segs.push_back(s);
  }
  const Seg* dyn = nullptr;
  // Type 2 is the dynamic section. The pointer refers into segs, so nothing may be added to segs
  // from here on.
  for (const Seg& s : segs)
    if (s.type == 2) dyn = &s;
  if (dyn == nullptr) return none;
  std::uint64_t entry_size = is64 ? 16 : 8;
  std::uint64_t strtab = 0;
  bool have_strtab = false;
  // These hold string table offsets, not names, because the table's address may appear later in
  // the section than the entries that use it.
  std::vector<std::uint64_t> needed, runpath, rpath;
  for (std::uint64_t at = dyn->offset; at + entry_size <= dyn->offset + dyn->filesz; at += entry_size) {
    std::int64_t tag;
    std::uint64_t val;
    if (is64) {
      if (!read_at(b, at, tag) || !read_at(b, at + 8, val)) return none;
    } else {
      std::int32_t t32;
      std::uint32_t v32;
      if (!read_at(b, at, t32) || !read_at(b, at + 4, v32)) return none;
      tag = t32;
      val = v32;
    }
    // Tag 0 ends the section; 1 is a needed library, 5 the string table, 29 the runpath and 15 the
    // older rpath.
    if (tag == 0) break;
    if (tag == 1) needed.push_back(val);
    if (tag == 5) { strtab = val; have_strtab = true; }
    if (tag == 29) runpath.push_back(val);
    if (tag == 15) rpath.push_back(val);
  }
  if (!have_strtab) return none;
  // The string table is given as a virtual address, which must be mapped back before it can index
  // the file.
  std::optional<std::uint64_t> str_off = vaddr_to_offset(segs, strtab);
  if (!str_off) return none;
  auto name_at = [&](std::uint64_t rel, std::string& out) {
    std::uint64_t start = *str_off + rel;
    if (start >= b.size()) return false;
    std::size_t end = b.find('\0', start);
    if (end == std::string_view::npos) return false;
    out.assign(b.substr(start, end - start));
    return true;
  };
  ElfDeps out;
  for (std::uint64_t rel : needed) {
    std::string name;
    if (!name_at(rel, name)) return none;
    out.needed.push_back(name);
  }
  // A runpath makes the rpath irrelevant, as it does for the dynamic loader.
  for (std::uint64_t rel : runpath.empty() ? rpath : runpath) {
    std::string text;
    if (!name_at(rel, text)) return none;
    for (std::string& p : split(text, ':')) out.runpath.push_back(p);
  }
  return out;
}

// Lists places to look without checking that they exist. For missing_dependencies the order makes
// no difference to the answer, but try_load reports the first directory that holds the library.
std::vector<fs::path> library_search_dirs(const fs::path& lib_dir, const std::vector<std::string>& runpath) {
  std::vector<fs::path> dirs;
  // Taken by value because the text is edited: "$ORIGIN/../lib" with lib_dir "/opt/app" becomes
  // "/opt/app/../lib".
  for (std::string p : runpath) {
    for (const char* origin : {"${ORIGIN}", "$ORIGIN"})
      for (std::size_t at; (at = p.find(origin)) != std::string::npos;)
        p.replace(at, std::strlen(origin), lib_dir.string());
    dirs.emplace_back(p);
  }
  if (const char* ld = std::getenv("LD_LIBRARY_PATH"))
    for (std::string& p : split(ld, ':')) dirs.emplace_back(p);
  read_ld_conf("/etc/ld.so.conf", dirs, 0);
  for (const char* d : {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib",
                        "/usr/lib"})
    dirs.emplace_back(d);
  return dirs;
}

std::vector<std::string> missing_dependencies(const std::vector<std::string>& names,
                                              const std::vector<fs::path>& dirs) {
  std::vector<std::string> missing;
  for (const std::string& name : names) {
    // RTLD_NOLOAD loads nothing and succeeds only for a library already in the process, which then
    // needs no file search. Success adds a reference, hence the dlclose.
    if (void* h = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
      ::dlclose(h);
      continue;
    }
    bool found = false;
    if (name.find('/') != std::string::npos) {
      // A name with a slash is a path and is not searched for in the directories.
      found = file_exists(name);
    } else {
      for (const fs::path& d : dirs)
        if (file_exists(d / name)) {
          found = true;
          break;
        }
    }
    if (!found) missing.push_back(name);
  }
  return missing;
}

LoadOutcome try_load(const std::optional<fs::path>& exe_dir) {
  LoadOutcome out;
  std::vector<fs::path> candidates;
  if (exe_dir) {
    candidates.push_back(*exe_dir / "lib" / library_file);
    candidates.push_back(*exe_dir / library_file);
  }
  for (const fs::path& file : candidates) {
    // The first copy that exists decides the outcome. If it fails to load, that error is returned
    // and no other copy is tried.
    if (!file_exists(file)) continue;
    out.file = file;
    ::dlerror();
    // RTLD_NOW makes unresolved functions fail here rather than at their first call, and
    // RTLD_GLOBAL offers the symbols to libraries loaded later.
    out.handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (out.handle == nullptr) {
      // Reading the error also clears it, so it is fetched once and kept.
      const char* err = ::dlerror();
      std::string text = err ? err : "unknown error";
      out.error = failure(file, text, code_for(text));
    }
    return out;
  }
  ::dlerror();
  // A bare name makes the loader use its own search, so file stays empty when this succeeds.
  out.handle = ::dlopen(std::string(library_file).c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (out.handle != nullptr) return out;
  const char* err = ::dlerror();
  std::string text = err ? err : "unknown error";
  // Where the system copy lies, when it is there but would not load.
  for (const fs::path& d : library_search_dirs({}, {})) {
    if (file_exists(d / library_file)) {
      out.file = d / library_file;
      out.error = failure(out.file, text, code_for(text));
      return out;
    }
  }
  // No copy was found anywhere, so the library itself is listed as the missing item.
  out.error = MpvLoadError{2, text, {std::string(library_file)}};
  return out;
}

void load_libmpv_library() {
  static std::once_flag once;
  // Concurrent callers wait here for the first one to finish, and later calls return at once even
  // if loading failed, so there is no retry.
  std::call_once(once, [] {
    app_dir::DirResult dir = app_dir::exe_dir();
    LoadOutcome got = try_load(dir.path);
    g_handle = got.handle;
    if (!got.error) return;
    std::string line = "could not load " + std::string(library_file) + ": " + got.error->message + " (" +
                       std::to_string(got.error->code) + ")";
    for (std::size_t i = 0; i < got.error->missing.size(); ++i)
      line += (i == 0 ? ", missing " : ", ") + got.error->missing[i];
    hv::log::line("libmpv", line);
    // The error is moved out last, because the log line above still reads it.
    slot() = std::move(got.error);
  });
}

const std::optional<MpvLoadError>& libmpv_load_error() { return slot(); }
void* libmpv_handle() { return g_handle; }

}  // namespace hv::player_lib
