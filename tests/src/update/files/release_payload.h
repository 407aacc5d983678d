#pragma once
// Release payloads for tests of the updater: a zip made in memory with its
// update manifest, the way the release server hands it out.
#include <openssl/evp.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace hv::test {

inline std::string sha(const std::string& s) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  char out[65];
  for (int i = 0; i < 32; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
  return out;
}

// A zip in memory with these entries, in this order.
inline std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  TempDir d;
  const std::filesystem::path file = d.path() / "p.zip";
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  std::vector<std::string> keep(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    keep[i] = entries[i].second;
    zip_source_t* s = zip_source_buffer(z, keep[i].data(), keep[i].size(), 0);
    zip_file_add(z, entries[i].first.c_str(), s, ZIP_FL_ENC_UTF_8);
  }
  zip_close(z);
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A release: files under root "halvane" and its manifest.
inline std::string payload(const std::string& version, const std::map<std::string, std::string>& files,
                    const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  std::string manifest = "{\"version\":\"" + version + "\",\"root\":\"halvane\",\"files\":[";
  std::vector<std::pair<std::string, std::string>> entries;
  bool first = true;
  for (const auto& [path, bytes] : files) {
    manifest += std::string(first ? "" : ",") + "{\"path\":\"" + path + "\",\"size\":" + std::to_string(bytes.size()) +
                ",\"sha256\":\"" + sha(bytes) + "\"}";
    first = false;
    entries.push_back({"halvane/" + path, bytes});
  }
  manifest += "]}";
  entries.insert(entries.begin(), {"update-manifest.json", manifest});
  for (const auto& e : extra) entries.push_back(e);
  return make_zip(entries);
}

}  // namespace hv::test
