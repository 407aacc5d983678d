#pragma once
// The argument and environment arrays the tests start child processes with.
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace hv::test {

// Changes to this process's environment: a value sets, nullopt removes.
using Env = std::map<std::string, std::optional<std::string>>;

// This process's environment with `changes` applied, as "NAME=value" texts,
// each name once.
inline std::vector<std::string> environment_with(const Env& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  for (const auto& [k, v] : changes) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The null-terminated array of pointers into `texts`, for spawn and exec;
// valid while `texts` is.
inline std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace hv::test
