#pragma once
// A per-user registry of keys and typed values, kept in one file.
//
// Keys form a tree under two hives; key and value names match without regard
// to ASCII case and keep the case they were created with. Every call is
// atomic on its own: a change re-reads the file under an exclusive lock,
// applies itself and writes the whole store back through a temporary file,
// fsync and rename, so concurrent threads and processes never lose each
// other's changes. The classes-root view reads a key from the current user's
// Software\Classes when it exists there, else from the machine's.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace hv::registry {

enum class Hive { current_user, local_machine, classes_root };
enum class Access { read, read_write };
enum class Type { sz, dword };

struct Value {
  Type type = Type::sz;
  std::string sz;
  std::uint32_t dword = 0;
};

enum class Errc {
  not_found = 1,      // no such key or value
  access_denied,      // a write through a key opened for reading, or to a read-only view
  key_deleted,        // the key was deleted since it was opened
  wrong_type,         // the value exists with another type
  invalid_name,       // empty key-name component
  corrupt_store,      // the store file does not read
};
const std::error_category& category();
std::error_code make_error_code(Errc e);

class Store;
struct Node;

// An open key: a path into a store, checked again at every call.
class Key {
 public:
  Key() = default;
  bool valid() const { return store_ != nullptr; }
  const std::string& path() const { return path_; }

  // The empty name is the key's default value.
  std::error_code get(std::string_view name, Value& out) const;
  std::error_code get_string(std::string_view name, std::string& out) const;
  bool has_value(std::string_view name) const;
  std::error_code set_string(std::string_view name, std::string_view data);
  std::error_code set_dword(std::string_view name, std::uint32_t data);
  std::error_code delete_value(std::string_view name);

  std::error_code create_subkey(std::string_view sub, Key& out) const;
  std::error_code open_subkey(std::string_view sub, Access access, Key& out) const;
  // Deletes the sub-key `sub` with everything below it; an empty `sub`
  // deletes everything below this key but keeps the key and its values.
  std::error_code delete_tree(std::string_view sub) const;

 private:
  friend class Store;
  std::error_code put(std::string_view name, Value v);
  std::error_code modify(const std::function<std::error_code(Node&, bool& changed)>& fn) const;
  std::shared_ptr<Store> store_;
  Hive hive_ = Hive::current_user;
  std::string path_;
  Access access_ = Access::read;
};

class Store : public std::enable_shared_from_this<Store> {
 public:
  static std::shared_ptr<Store> open(std::filesystem::path file);
  ~Store();
  const std::filesystem::path& file() const { return file_; }

  // Opens the key, creating it and its missing parents, for reading and writing.
  std::error_code create_key(Hive hive, std::string_view path, Key& out);
  std::error_code open_key(Hive hive, std::string_view path, Access access, Key& out);
  // Deletes the key `path` with all its sub-keys and values.
  std::error_code delete_tree(Hive hive, std::string_view path);

  // A string value of a key, when both exist and the value is a string.
  std::optional<std::string> get_string(Hive hive, std::string_view path, std::string_view name);

  // Runs `body` as one change: other threads and processes wait until it
  // ends, its calls see each other's effects, and everything it changed is
  // written once at the end. Returns that write's failure; the calls inside
  // report their own. When the store cannot be read, `body` does not run.
  std::error_code batch(const std::function<void()>& body);

  struct Impl;

 private:
  explicit Store(std::filesystem::path file);
  friend class Key;
  // Creates `sub` below the existing key `base` (empty: the hive's root).
  std::error_code create_below(Hive hive, std::string_view base, std::string_view sub, Key& out);
  std::filesystem::path file_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hv::registry

template <>
struct std::is_error_code_enum<hv::registry::Errc> : std::true_type {};
