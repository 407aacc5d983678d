#pragma once
// Shared helpers of the engine's torrent tests: temp folders, data files,
// torrents made with mktorrent, aria2c's check verdicts, and running a
// coroutine to its end.
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "engine/bitv/bitvec.h"
#include "engine/errors/error.h"
#include "engine/meta/metainfo.h"
#include "tests/support/temp_dir.h"

namespace hv::engine::test {

using hv::test::TempDir;

namespace fs = std::filesystem;

// The message of the engine error `f` throws; "(no error)" when it throws none.
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

// The bytes of `s`, valid while `s` is.
inline std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void overwrite_at(const fs::path& p, std::uint64_t at, const std::string& bytes) {
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f << bytes;
}

inline int run_cmd(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A torrent of `target` (file or folder) with pieces of 2^piece_log2 bytes.
inline std::string mktorrent(const fs::path& target, int piece_log2, const fs::path& out) {
  std::string cmd = "mktorrent -l " + std::to_string(piece_log2) + " -a http://127.0.0.1:9/announce -o '" +
                    out.string() + "' '" + target.string() + "' > /dev/null";
  if (run_cmd(cmd) != 0) throw std::runtime_error("mktorrent failed");
  return read_file(out);
}

struct Aria2Verdict {
  bool complete = false;
  BitVec have;
  std::string info_hash;  // 20 raw bytes from its control file, when incomplete
};

// aria2c's check of the data under `dir`: complete, or the have set it
// saves in its control file ("<dir>/<name>.aria2").
inline Aria2Verdict aria2_check(const fs::path& torrent, const fs::path& dir, const std::string& name,
                                std::uint32_t pieces) {
  std::string cmd = "aria2c -V --dir='" + dir.string() + "' --stop=1 --enable-dht=false --enable-dht6=false "
                    "--bt-enable-lpd=false --enable-peer-exchange=false --seed-time=0 --force-save=true "
                    "--console-log-level=error --summary-interval=0 --quiet=true '" + torrent.string() + "'";
  int rc = run_cmd(cmd);
  Aria2Verdict v;
  v.have = BitVec(pieces);
  fs::path control = dir / (name + ".aria2");
  if (rc == 0 && !fs::exists(control)) {
    v.complete = true;
    v.have.set_range(0, pieces, true);
    return v;
  }
  std::string c = read_file(control);
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(c.at(at))) << 24) | (std::uint32_t(std::uint8_t(c.at(at + 1))) << 16) |
           (std::uint32_t(std::uint8_t(c.at(at + 2))) << 8) | std::uint32_t(std::uint8_t(c.at(at + 3)));
  };
  // version(2) ext(4) hash-len(4) hash piece-len(4) total(8) uploaded(8) bitfield-len(4) bitfield
  std::size_t hl = be32(6);
  v.info_hash = c.substr(10, hl);
  std::size_t at = 10 + hl + 4 + 8 + 8;
  std::size_t bl = be32(at);
  std::string bits = c.substr(at + 4, bl);
  for (std::uint32_t i = 0; i < pieces; ++i)
    if (std::uint8_t(bits.at(i / 8)) & (0x80u >> (i % 8))) v.have.set(i);
  v.complete = v.have.count_ones() == pieces;
  return v;
}

// The first n bits (all of them by default) as '0' and '1'.
inline std::string bits_text(const BitVec& b, std::size_t n = SIZE_MAX) {
  std::string s;
  for (std::size_t i = 0; i < std::min(n, b.len()); ++i) s += b.get(i) ? '1' : '0';
  return s;
}

template <class T>
T run(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return f.get();
}

}  // namespace hv::engine::test
