/*
 * Keeps a tree of keys and typed values in memory as a cache of one text file. Keys hold only a
 * hive and a path, and each read or change looks the node up again in the tree. Reads go through
 * Impl::read, which refreshes the cache first; changes go through Impl::write, which runs them as
 * a batch: mutex, lock file, reload, change, then one rewrite if something changed. Calls made
 * inside a batch by its own thread skip the locks and work on the tree directly.
 */
#include "src/platform/registry/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <mutex>
#include <thread>

#include "base/fs/atomic_file.h"
#include "base/text/text.h"

namespace hv::registry {
namespace {

// The parser wants this exact text followed by a newline; a file with another first line is
// reported as corrupt_store.
constexpr std::string_view kHeader = "hv-registry 1";
constexpr std::string_view kHiveNames[] = {"HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"};

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "registry"; }
  std::string message(int c) const override {
    switch (static_cast<Errc>(c)) {
      case Errc::not_found: return "the key or value does not exist";
      case Errc::access_denied: return "access is denied";
      case Errc::key_deleted: return "the key has been deleted";
      case Errc::wrong_type: return "the value has another type";
      case Errc::invalid_name: return "invalid key name";
      case Errc::corrupt_store: return "the registry store does not read";
    }
    return "registry error";
  }
};

}  // namespace

// One key. Children and values sit in vectors in creation order and are searched linearly, so
// adding or erasing a sibling can move nodes: a Node or Value pointer must not be kept past such a
// change, nor past the callback that found it.
struct Node {
  std::string name;
  std::vector<std::pair<std::string, Value>> values;
  std::vector<Node> children;

  Node* child(std::string_view n) {
    for (auto& c : children)
      if (hv::text::iequals(c.name, n)) return &c;
    return nullptr;
  }
  Value* value(std::string_view n) {
    for (auto& [k, v] : values)
      if (hv::text::iequals(k, n)) return &v;
    return nullptr;
  }
};

namespace {


// The order is fixed: index 0 is the current user and 1 the local machine, as Impl::hive and
// resolve_classes_root expect. The hive names become the first component of every path in the
// file.
struct Tree {
  Node hives[2];
  Tree() {
    hives[0].name = kHiveNames[0];
    hives[1].name = kHiveNames[1];
  }
};

// Cuts a path at its backslashes: "A\B" gives "A" and "B". An empty path succeeds with no parts
// and means the hive itself, while a leading, trailing or doubled backslash gives an empty part
// and fails. The parts are views into `path`, so its text must outlive them.
std::error_code split_path(std::string_view path, std::vector<std::string_view>& out) {
  out.clear();
  if (path.empty()) return {};
  size_t start = 0;
  while (true) {
    size_t end = path.find('\\', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty()) return Errc::invalid_name;
    out.push_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

// Walks down one level per part; with no parts the result is `root` itself.
Node* find(Node& root, const std::vector<std::string_view>& parts) {
  Node* n = &root;
  for (auto p : parts) {
    n = n->child(p);
    if (!n) return nullptr;
  }
  return n;
}

// ---- text form: one "key" line per key, its "value" lines after it ----

void put_quoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      // Control bytes and bytes from 0x7f up are written as two hex digits, so a newline becomes
      // \x0a and a record always stays on one line.
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Writes a key before its children, with its own values in between, since a "value" line belongs
// to the last "key" line above it. A key without values still gets its line, otherwise it would
// vanish on the next load.
void write_node(std::string& out, const Node& n, const std::string& path) {
  out += "key ";
  put_quoted(out, path);
  out += '\n';
  for (const auto& [name, v] : n.values) {
    out += "value ";
    put_quoted(out, name);
    if (v.type == Type::sz) {
      out += " sz ";
      put_quoted(out, v.sz);
    } else {
      out += " dword ";
      out += std::to_string(v.dword);
    }
    out += '\n';
  }
  for (const auto& c : n.children) write_node(out, c, path + "\\" + c.name);
}

std::string serialize(const Tree& t) {
  std::string out(kHeader);
  out += '\n';
  for (const auto& h : t.hives) write_node(out, h, h.name);
  return out;
}

// Reads the text form from the front of a view, dropping what it has consumed. word() consumes
// nothing when it does not match, so alternatives can be tried in turn; quoted() may already have
// consumed text when it fails, so the caller has to give up then.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}
  bool word(std::string_view w) {
    if (s_.substr(0, w.size()) != w) return false;
    s_.remove_prefix(w.size());
    return true;
  }
  bool quoted(std::string& out) {
    out.clear();
    if (!word("\"")) return false;
    while (!s_.empty()) {
      char c = s_.front();
      s_.remove_prefix(1);
      if (c == '"') return true;
      if (c == '\n') return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (s_.empty()) return false;
      char e = s_.front();
      s_.remove_prefix(1);
      if (e == '"' || e == '\\') {
        out += e;
      } else if (e == 'x' && s_.size() >= 2) {
        unsigned v = 0;
        // Both characters must be hex digits: for \x4g the conversion stops after the 4 and the
        // string is refused.
        auto r = std::from_chars(s_.data(), s_.data() + 2, v, 16);
        if (r.ptr != s_.data() + 2) return false;
        out += static_cast<char>(v);
        s_.remove_prefix(2);
      } else {
        return false;
      }
    }
    return false;
  }
  bool number(std::uint32_t& v) {
    auto r = std::from_chars(s_.data(), s_.data() + s_.size(), v);
    // A number above 4294967295 sets r.ec and is refused rather than wrapped.
    if (r.ec != std::errc() || r.ptr == s_.data()) return false;
    s_.remove_prefix(static_cast<size_t>(r.ptr - s_.data()));
    return true;
  }
  bool at_end() const { return s_.empty(); }

 private:
  std::string_view s_;
};

// Strict reader for what serialize writes: one unexpected byte fails the whole text. `t` may then
// be half filled, so the caller passes a fresh tree and drops it on failure. `cur` stays valid
// although children are appended, because an append only happens in the children of `cur`, just
// before it moves down to the new one.
bool parse(std::string_view text, Tree& t) {
  Parser p(text);
  if (!p.word(kHeader) || !p.word("\n")) return false;
  Node* cur = nullptr;
  std::string a, b;
  std::vector<std::string_view> parts;
  while (!p.at_end()) {
    if (p.word("key ")) {
      if (!p.quoted(a) || !p.word("\n")) return false;
      if (split_path(a, parts) || parts.empty()) return false;
      Node* hive = nullptr;
      // Hive names must match exactly here, unlike the key names below them.
      for (auto& h : t.hives)
        if (h.name == parts[0]) hive = &h;
      if (!hive) return false;
      cur = hive;
      for (size_t i = 1; i < parts.size(); ++i) {
        Node* next = cur->child(parts[i]);
        // Parents without a line of their own are created on the way, and a repeated key line
        // selects the existing key again.
        if (!next) {
          cur->children.push_back(Node{std::string(parts[i]), {}, {}});
          next = &cur->children.back();
        }
        cur = next;
      }
    } else if (p.word("value ")) {
      if (!cur || !p.quoted(a)) return false;
      Value v;
      if (p.word(" sz ")) {
        if (!p.quoted(v.sz)) return false;
      } else if (p.word(" dword ")) {
        v.type = Type::dword;
        if (!p.number(v.dword)) return false;
      } else {
        return false;
      }
      // Two values whose names differ only in ASCII case count as duplicates and make the file
      // corrupt.
      if (!p.word("\n") || cur->value(a)) return false;
      cur->values.emplace_back(a, std::move(v));
    } else {
      return false;
    }
  }
  return true;
}

// Tells whether the file is still the one last read. A store replaced by rename normally shows up
// as another inode, and size and time catch edits in place. The defaults of -1 match no real
// file's size.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  long long mtime_ns = -1;
  bool operator==(const FileId&) const = default;
};

// On failure `id` is left alone and errno still holds the reason from stat, which load reads right
// after.
bool file_id(const std::filesystem::path& p, FileId& id) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2000000005.
  id = {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  return true;
}

}  // namespace

const std::error_category& category() {
  static Category c;
  return c;
}
std::error_code make_error_code(Errc e) { return {static_cast<int>(e), category()}; }

// The state shared by a store and its keys. `mu` covers the cached tree and what is known about
// the file; it is not recursive, which is why calls from within a batch must be recognised and
// must not lock it again.
struct Store::Impl {
  std::mutex mu;
  Tree tree;
  bool loaded = false;
  bool missing = true;
  FileId id;

  // Brings the cached tree up to the file's current content.
  std::error_code load(const std::filesystem::path& file) {
    FileId now;
    if (!file_id(file, now)) {
      // A file that does not exist yet is an empty store, not an error; other stat failures are
      // passed on.
      if (errno != ENOENT) return {errno, std::generic_category()};
      if (!loaded || !missing) tree = Tree();
      loaded = true;
      missing = true;
      return {};
    }
    if (loaded && !missing && now == id) return {};
    std::string text;
    if (auto ec = hv::fs::read_file(file, text)) return ec;
    Tree t;
    // Parsing goes into a separate tree, so a corrupt file leaves the cached tree and its identity
    // untouched, and the next call tries the file again.
    if (!parse(text, t)) return Errc::corrupt_store;
    tree = std::move(t);
    loaded = true;
    missing = false;
    // This identity was taken before the read. If the file was replaced in between, it no longer
    // matches at the next call and the file is read again; one taken afterwards could hide that
    // change.
    id = now;
    return {};
  }

  // Callers must have refused or resolved classes_root before this point, as it would select the
  // current user's hive here.
  Node& hive(Hive h) { return tree.hives[h == Hive::local_machine ? 1 : 0]; }

  // The thread running a batch holds `mu` and the file lock throughout; its
  // calls work on the tree directly and the batch writes once at its end.
  std::thread::id batch_owner;
  bool batch_dirty = false;

  bool in_batch() const { return batch_owner == std::this_thread::get_id(); }

  // Takes only the mutex, not the file lock: a writer replaces the file by rename, so a reader
  // sees either the old or the new content as a whole.
  std::error_code read(const std::filesystem::path& file, const std::function<std::error_code(Tree&)>& fn) {
    if (in_batch()) return fn(tree);
    std::lock_guard lk(mu);
    if (auto ec = load(file)) return ec;
    return fn(tree);
  }

  // Takes the lock shared by every process using the store.
  static std::error_code lock_file(const std::filesystem::path& file, int& fd) {
    // The lock sits on a file of its own, for example "store.lock" for "store". The store file is
    // replaced at each write, so a lock on it would stay with the old inode and not hold back a
    // process that opens the new one.
    std::filesystem::path lock_path = file;
    lock_path += ".lock";
    std::error_code dir_ec;
    // A failure here is not reported by itself; the open below then fails and gives the reason.
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), dir_ec);
    fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return {errno, std::generic_category()};
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        // The error is copied before close, which may overwrite errno.
        std::error_code ec{errno, std::generic_category()};
        ::close(fd);
        fd = -1;
        return ec;
      }
    }
    return {};
  }

  // Must run with the file lock held. If the write fails, the tree goes back to `before`, so that
  // memory does not show changes the file never got.
  std::error_code persist(const std::filesystem::path& file, Tree& before) {
    if (auto ec = hv::fs::write_file_atomic(file, serialize(tree))) {
      tree = std::move(before);
      return ec;
    }
    // Records the identity of the file just written, which spares the next load from reading it
    // back.
    missing = !file_id(file, id);
    return {};
  }

  // fn sets `changed` when it altered the tree; only then is the file rewritten.
  std::error_code write(const std::filesystem::path& file,
                        const std::function<std::error_code(Tree&, bool& changed)>& fn) {
    if (in_batch()) {
      // A separate flag is needed because some callbacks assign it: a later call that changes
      // nothing would otherwise clear the mark of an earlier one.
      bool changed = false;
      std::error_code ec = fn(tree, changed);
      batch_dirty = batch_dirty || changed;
      return ec;
    }
    std::error_code ec;
    std::error_code wec = batch(file, [&] { ec = fn(tree, batch_dirty); });
    // An error from the batch comes first, since it means that fn did not run or that its change
    // was not saved.
    return wec ? wec : ec;
  }

  // The mutex is taken before the file lock, and the load comes after both, so `body` starts from
  // the newest content and no other process can write until the result is stored. A nested batch
  // just joins the outer one; its success says nothing yet about the write.
  std::error_code batch(const std::filesystem::path& file, const std::function<void()>& body) {
    if (in_batch()) {
      body();
      return {};
    }
    std::lock_guard lk(mu);
    int lfd = -1;
    if (auto ec = lock_file(file, lfd)) return ec;
    struct Unlock {
      int fd;
      // Closing the descriptor releases the lock, on each way out of the function.
      ~Unlock() { ::close(fd); }
    } unlock{lfd};
    if (auto ec = load(file)) return ec;
    Tree before = tree;
    batch_owner = std::this_thread::get_id();
    batch_dirty = false;
    struct Reset {
      std::thread::id& owner;
      // Without this, an exception from `body` would leave the thread marked as owner and its
      // later calls would skip both locks.
      ~Reset() { owner = std::thread::id(); }
    } reset{batch_owner};
    body();
    batch_owner = std::thread::id();
    if (!batch_dirty) return {};
    return persist(file, before);
  }
};

Store::Store(std::filesystem::path file) : file_(std::move(file)), impl_(std::make_unique<Impl>()) {}
Store::~Store() = default;

std::shared_ptr<Store> Store::open(std::filesystem::path file) {
  return std::shared_ptr<Store>(new Store(std::move(file)));
}

namespace {

// Resolves a classes-root path to the hive that holds it.
Hive resolve_classes_root(Tree& t, const std::vector<std::string_view>& parts) {
  // For ".mkv" this looks for Software\Classes\.mkv under the current user. When it is in neither
  // hive the machine's is returned, and the lookup in open_key then reports not_found.
  std::vector<std::string_view> user{"Software", "Classes"};
  user.insert(user.end(), parts.begin(), parts.end());
  return find(t.hives[0], user) ? Hive::current_user : Hive::local_machine;
}

std::string join(const std::vector<std::string_view>& parts) {
  std::string s;
  for (auto p : parts) {
    if (!s.empty()) s += '\\';
    s += p;
  }
  return s;
}

}  // namespace

std::error_code Store::batch(const std::function<void()>& body) { return impl_->batch(file_, body); }

// Every failure becomes an empty result, an unreadable store included. Opening and reading are two
// separate calls, so outside a batch the key may change between them.
std::optional<std::string> Store::get_string(Hive hive, std::string_view path, std::string_view name) {
  Key k;
  std::string v;
  if (open_key(hive, path, Access::read, k) || k.get_string(name, v)) return std::nullopt;
  return v;
}

std::error_code Store::create_key(Hive hive, std::string_view path, Key& out) {
  return create_below(hive, {}, path, out);
}

// `base` has to exist and is never recreated: a key deleted meanwhile gives key_deleted instead of
// coming back to life. Only the parts of `sub` are added where missing. `out` is set only on
// success.
std::error_code Store::create_below(Hive hive, std::string_view base, std::string_view sub, Key& out) {
  if (hive == Hive::classes_root) return Errc::access_denied;
  std::vector<std::string_view> base_parts, parts;
  if (auto ec = split_path(base, base_parts)) return ec;
  if (auto ec = split_path(sub, parts)) return ec;
  std::string canonical;
  auto ec = impl_->write(file_, [&](Tree&, bool& changed) -> std::error_code {
    Node* n = find(impl_->hive(hive), base_parts);
    if (!n) return Errc::key_deleted;
    std::vector<std::string_view> names(base_parts);
    for (auto p : parts) {
      Node* c = n->child(p);
      if (!c) {
        n->children.push_back(Node{std::string(p), {}, {}});
        c = &n->children.back();
        changed = true;
      }
      // Takes the stored spelling: with an existing "Software", creating "software\App" yields the
      // path "Software\App".
      names.push_back(c->name);
      n = c;
    }
    // Joined inside the callback because the names are views into the tree, which may change once
    // the locks are released.
    canonical = join(names);
    return {};
  });
  if (ec) return ec;
  out.store_ = shared_from_this();
  out.hive_ = hive;
  out.path_ = canonical;
  out.access_ = Access::read_write;
  return {};
}

// A classes-root key is resolved once, here: the opened key keeps the real hive and the full path,
// so its later calls stay with that hive even if the other one gains the same key.
std::error_code Store::open_key(Hive hive, std::string_view path, Access access, Key& out) {
  std::vector<std::string_view> parts;
  if (auto ec = split_path(path, parts)) return ec;
  if (hive == Hive::classes_root && access != Access::read) return Errc::access_denied;
  Hive real = hive;
  std::string canonical;
  auto ec = impl_->read(file_, [&](Tree& t) -> std::error_code {
    std::vector<std::string_view> full = parts;
    if (hive == Hive::classes_root) {
      real = resolve_classes_root(t, parts);
      full.insert(full.begin(), {"Software", "Classes"});
    }
    Node* n = &impl_->hive(real);
    std::vector<std::string_view> names;
    for (auto p : full) {
      n = n->child(p);
      if (!n) return Errc::not_found;
      names.push_back(n->name);
    }
    canonical = join(names);
    return {};
  });
  if (ec) return ec;
  out.store_ = shared_from_this();
  out.hive_ = real;
  out.path_ = canonical;
  out.access_ = access;
  return {};
}

std::error_code Store::delete_tree(Hive hive, std::string_view path) {
  if (hive == Hive::classes_root) return Errc::access_denied;
  std::vector<std::string_view> parts;
  if (auto ec = split_path(path, parts)) return ec;
  // A hive itself cannot be deleted, and the code below relies on at least one part.
  if (parts.empty()) return Errc::access_denied;
  return impl_->write(file_, [&](Tree&, bool& changed) -> std::error_code {
    // Erasing needs the parent: "A\B" looks up "A" and removes "B" from its children, while a
    // single part gives an empty list, which finds the hive.
    std::vector<std::string_view> parent(parts.begin(), parts.end() - 1);
    Node* p = find(impl_->hive(hive), parent);
    if (!p) return Errc::not_found;
    for (auto it = p->children.begin(); it != p->children.end(); ++it) {
      if (hv::text::iequals(it->name, parts.back())) {
        p->children.erase(it);
        changed = true;
        return {};
      }
    }
    return Errc::not_found;
  });
}

// ---- Key ----

namespace {
std::string sub_path(const std::string& base, std::string_view sub) {
  if (sub.empty()) return base;
  if (base.empty()) return std::string(sub);
  return base + "\\" + std::string(sub);
}
}  // namespace

std::error_code Key::get(std::string_view name, Value& out) const {
  if (!store_) return Errc::key_deleted;
  std::vector<std::string_view> parts;
  // The result can be ignored, as the path was joined from parts that had already passed this
  // check.
  split_path(path_, parts);
  return store_->impl_->read(store_->file_, [&](Tree&) -> std::error_code {
    Node* n = find(store_->impl_->hive(hive_), parts);
    if (!n) return Errc::key_deleted;
    Value* v = n->value(name);
    if (!v) return Errc::not_found;
    out = *v;
    return {};
  });
}

std::error_code Key::get_string(std::string_view name, std::string& out) const {
  Value v;
  if (auto ec = get(name, v)) return ec;
  if (v.type != Type::sz) return Errc::wrong_type;
  out = std::move(v.sz);
  return {};
}

bool Key::has_value(std::string_view name) const {
  Value v;
  return !get(name, v);
}

std::error_code Key::set_string(std::string_view name, std::string_view data) {
  Value v;
  v.sz = std::string(data);
  return put(name, std::move(v));
}

std::error_code Key::set_dword(std::string_view name, std::uint32_t data) {
  Value v;
  v.type = Type::dword;
  v.dword = data;
  return put(name, std::move(v));
}

// Common path for changes to an existing key: checks the access first, then finds the node again
// under the locks. `fn` must set the flag when it alters the node, or the change is not written.
std::error_code Key::modify(const std::function<std::error_code(Node&, bool&)>& fn) const {
  if (!store_) return Errc::key_deleted;
  if (access_ != Access::read_write) return Errc::access_denied;
  std::vector<std::string_view> parts;
  split_path(path_, parts);
  auto& impl = *store_->impl_;
  return impl.write(store_->file_, [&](Tree&, bool& changed) -> std::error_code {
    Node* n = find(impl.hive(hive_), parts);
    if (!n) return Errc::key_deleted;
    return fn(*n, changed);
  });
}

// Setting a value to what it already holds leaves the flag alone, so the file is not rewritten.
// Replacing a value keeps its name as first spelled, whatever case is used now.
std::error_code Key::put(std::string_view name, Value v) {
  return modify([&](Node& n, bool& changed) -> std::error_code {
    Value* old = n.value(name);
    if (old) {
      if (old->type != v.type || old->sz != v.sz || old->dword != v.dword) {
        *old = std::move(v);
        changed = true;
      }
    } else {
      n.values.emplace_back(std::string(name), std::move(v));
      changed = true;
    }
    return {};
  });
}

std::error_code Key::delete_value(std::string_view name) {
  return modify([&](Node& n, bool& changed) -> std::error_code {
    for (auto it = n.values.begin(); it != n.values.end(); ++it) {
      if (hv::text::iequals(it->first, name)) {
        n.values.erase(it);
        changed = true;
        return {};
      }
    }
    return Errc::not_found;
  });
}

std::error_code Key::create_subkey(std::string_view sub, Key& out) const {
  if (!store_) return Errc::key_deleted;
  if (access_ != Access::read_write) return Errc::access_denied;
  // An empty name would otherwise succeed and just return this key again.
  if (sub.empty()) return Errc::invalid_name;
  return store_->create_below(hive_, path_, sub, out);
}

std::error_code Key::open_subkey(std::string_view sub, Access access, Key& out) const {
  if (!store_) return Errc::key_deleted;
  return store_->open_key(hive_, sub_path(path_, sub), access, out);
}

std::error_code Key::delete_tree(std::string_view sub) const {
  if (!store_) return Errc::key_deleted;
  if (access_ != Access::read_write) return Errc::access_denied;
  if (!sub.empty()) return store_->delete_tree(hive_, sub_path(path_, sub));
  return modify([](Node& n, bool& changed) -> std::error_code {
    // Has to be read before the clear, which would make it false each time.
    changed = !n.children.empty();
    n.children.clear();
    return {};
  });
}

}  // namespace hv::registry
