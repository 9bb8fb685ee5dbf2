// The classes root as a per-user text file, modelled on the registry's
// export format:
//
//   VELKFTP REGISTRY 1
//   [HKEY_CLASSES_ROOT\CLSID\{...}]
//   @="Functions Class"
//   "ThreadingModel"="Free"
//
// Updates take an exclusive flock on a lock file beside it, read the file,
// change the tree in memory, write a new file and rename it over the old
// one. Readers need no lock: rename makes every version they open whole.
#include "platform/objects/Registry.h"
#include "platform/base/Ascii.h"
#include "platform/objects/RegistryError.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

namespace registry {
namespace {

// Parse accepts only exactly this text as the first line that is neither blank nor a comment, so
// changing it makes every existing registry file count as damaged.
constexpr std::string_view kHeader = "VELKFTP REGISTRY 1";
constexpr std::string_view kRootName = "HKEY_CLASSES_ROOT";
// The message in CheckKeyName spells this number out, so the two must change together.
constexpr size_t kMaxKeyNameLength = 255;
// A registry of this component's kind is a few kilobytes; anything this big
// is not ours.
constexpr off_t kMaxFileSize = 64 * 1024 * 1024;

HRESULT Fail(HRESULT hr, const std::string& message) { return RegistryFail(hr, message); }

// An empty name marks the key's default value, which the file writes as @.
struct Value {
  std::string name;
  std::string data;
};

// The keys form a tree in which each key owns its subkeys, kept in the order they were added.
// Because subkeys are held by unique_ptr, a Key* stays valid while the vector around it grows; it
// also makes a Key movable but not copyable, hence DeepCopy.
struct Key {
  std::string name;
  std::vector<Value> values;
  std::vector<std::unique_ptr<Key>> subkeys;

  Key* Find(std::string_view child) const {
    for (const auto& k : subkeys) {
      if (platform::SameNoCase(k->name, child)) return k.get();
    }
    return nullptr;
  }
  // An existing key keeps its first spelling: asking for "clsid" returns the key stored as
  // "CLSID".
  Key* Child(const std::string& child) {
    if (Key* k = Find(child)) return k;
    subkeys.push_back(std::make_unique<Key>());
    subkeys.back()->name = child;
    return subkeys.back().get();
  }
  // The pointer goes into the vector itself and is good only until a value is added or removed.
  Value* FindValue(std::string_view valueName) {
    for (auto& v : values) {
      if (platform::SameNoCase(v.name, valueName)) return &v;
    }
    return nullptr;
  }
};

// ---- names and paths -------------------------------------------------------

HRESULT CheckKeyName(std::string_view name, std::string_view path) {
  // An empty name comes from a leading, trailing or doubled backslash in the path.
  if (name.empty()) return Fail(E_INVALIDARG, "empty key name in path '" + std::string(path) + "'");
  if (name.size() > kMaxKeyNameLength) {
    return Fail(E_INVALIDARG, "key name longer than 255 characters in path '" + std::string(path) + "'");
  }
  // Key names are written to the file without escapes, one key to a line, so a newline in a name
  // would break the file. The cast keeps bytes of 0x80 and above, as in UTF-8 text, from counting
  // as negative and being refused.
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(E_INVALIDARG, "control character in key path '" + std::string(path) + "'");
    }
  }
  return S_OK;
}

HRESULT SplitPath(std::string_view path, std::vector<std::string>* parts) {
  parts->clear();
  // The empty path is the root key and has no parts. Otherwise "CLSID\{x}" gives two parts, while
  // "CLSID\" ends in an empty part and fails.
  if (path.empty()) return S_OK;
  size_t start = 0;
  while (true) {
    size_t end = path.find('\\', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    HRESULT hr = CheckKeyName(part, path);
    if (FAILED(hr)) return hr;
    parts->emplace_back(part);
    if (end == std::string_view::npos) return S_OK;
    start = end + 1;
  }
}

// ---- the editor over one in-memory tree -----------------------------------

class TreeEditor final : public Editor {
 public:
  // The tree belongs to the caller and must outlive the editor.
  explicit TreeEditor(Key* root) : root_(root) {}
  // Tells RegistryUpdate whether the tree differs from what was loaded, and so whether a new file
  // has to be written.
  bool changed() const { return changed_; }

  HRESULT CreateKey(const std::string& path) override {
    Key* key = nullptr;
    return Open(path, true, &key);
  }

  HRESULT KeyExists(const std::string& path) override {
    Key* key = nullptr;
    HRESULT hr = Open(path, false, &key);
    if (FAILED(hr)) return hr;
    return key ? S_OK : S_FALSE;
  }

  HRESULT DeleteKey(const std::string& path) override {
    std::vector<std::string> parts;
    HRESULT hr = SplitPath(path, &parts);
    if (FAILED(hr)) return hr;
    if (parts.empty()) return Fail(E_INVALIDARG, "the root key cannot be deleted");
    Key* parent = root_;
    // Stops at the parent, because a key is removed by erasing it from the vector that owns it.
    for (size_t i = 0; i + 1 < parts.size() && parent; ++i) parent = parent->Find(parts[i]);
    if (!parent) return S_FALSE;
    auto& siblings = parent->subkeys;
    for (auto it = siblings.begin(); it != siblings.end(); ++it) {
      if (platform::SameNoCase((*it)->name, parts.back())) {
        // Destroys the key together with its values and everything below it; there is no check for
        // remaining subkeys.
        siblings.erase(it);
        changed_ = true;
        return S_OK;
      }
    }
    return S_FALSE;
  }

  HRESULT SetValue(const std::string& path, const std::string& name, const std::string& data) override {
    // Checked before Open, which would otherwise already have created the key for a value that is
    // then refused.
    HRESULT hr = CheckValueText(name, data);
    if (FAILED(hr)) return hr;
    Key* key = nullptr;
    hr = Open(path, true, &key);
    if (FAILED(hr)) return hr;
    if (Value* v = key->FindValue(name)) {
      // Setting a value to what it already holds does not count as a change, so registering the
      // same thing twice leaves the file alone.
      if (v->data != data) {
        v->data = data;
        changed_ = true;
      }
      return S_OK;
    }
    key->values.push_back(Value{name, data});
    changed_ = true;
    return S_OK;
  }

  HRESULT GetValue(const std::string& path, const std::string& name, std::string* data) override {
    if (!data) return Fail(E_POINTER, "no place for the value");
    Key* key = nullptr;
    HRESULT hr = Open(path, false, &key);
    if (FAILED(hr)) return hr;
    // A missing key and a missing value give the same code and differ only in the message. In both
    // cases *data is left as it was.
    if (!key) return Fail(REGDB_E_KEYMISSING, "key '" + path + "' does not exist");
    Value* v = key->FindValue(name);
    if (!v) {
      return Fail(REGDB_E_KEYMISSING, "key '" + path + "' has no value " +
                                          (name.empty() ? std::string("(default)") : "'" + name + "'"));
    }
    *data = v->data;
    return S_OK;
  }

  HRESULT DeleteValue(const std::string& path, const std::string& name) override {
    Key* key = nullptr;
    HRESULT hr = Open(path, false, &key);
    if (FAILED(hr)) return hr;
    if (!key) return S_FALSE;
    for (auto it = key->values.begin(); it != key->values.end(); ++it) {
      if (platform::SameNoCase(it->name, name)) {
        key->values.erase(it);
        changed_ = true;
        return S_OK;
      }
    }
    return S_FALSE;
  }

  HRESULT EnumKeys(const std::string& path, std::vector<std::string>* names) override {
    return ListNames(path, false, names);
  }

  HRESULT EnumValues(const std::string& path, std::vector<std::string>* names) override {
    return ListNames(path, true, names);
  }

 private:
  // The names of the key's values, or of its subkeys.
  HRESULT ListNames(const std::string& path, bool values, std::vector<std::string>* names) {
    if (!names) return Fail(E_POINTER, "no place for the names");
    Key* key = nullptr;
    HRESULT hr = Open(path, false, &key);
    if (FAILED(hr)) return hr;
    if (!key) return Fail(REGDB_E_KEYMISSING, "key '" + path + "' does not exist");
    // Cleared only once the key is found, so a failed call leaves the caller's list untouched. The
    // names are copies, and the caller may delete keys while going through them.
    names->clear();
    if (values) {
      for (const auto& v : key->values) names->push_back(v.name);
    } else {
      for (const auto& k : key->subkeys) names->push_back(k->name);
    }
    return S_OK;
  }

  // Finds the key; with `create`, makes it and its parents. Without, a
  // missing key yields S_OK and a null *key.
  HRESULT Open(const std::string& path, bool create, Key** key) {
    std::vector<std::string> parts;
    HRESULT hr = SplitPath(path, &parts);
    if (FAILED(hr)) return hr;
    Key* k = root_;
    // SplitPath has checked the whole path by now, so a bad name near its end cannot leave new
    // parent keys behind. For the empty path the loop does not run and the result is the root.
    for (const auto& part : parts) {
      Key* next = k->Find(part);
      if (!next && create) {
        next = k->Child(part);
        changed_ = true;
      }
      if (!next) {
        *key = nullptr;
        return S_OK;
      }
      k = next;
    }
    *key = k;
    return S_OK;
  }

  Key* root_;
  bool changed_ = false;
};

// ---- the text form ----------------------------------------------------------

void AppendQuoted(std::string& out, const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '"';
  // Read as unsigned char so that the shift below yields an index from 0 to 15, and bytes of 0x80
  // and above are written unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Byte 0x1B, for example, is written as \x1B: 0x1B >> 4 is 1 and 0x1B & 15 is 11, the
        // digit B.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void WriteKey(std::string& out, const Key& key, const std::string& path, bool isRoot) {
  // A key without values still gets its line, or it would be lost at the next load. The root needs
  // one only when it has values of its own.
  if (!isRoot || !key.values.empty()) {
    out += "\n[";
    out += path;
    out += "]\n";
    for (const auto& v : key.values) {
      if (v.name.empty()) {
        out += '@';
      } else {
        AppendQuoted(out, v.name);
      }
      out += '=';
      AppendQuoted(out, v.data);
      out += '\n';
    }
  }
  // The file does not nest: each subkey line carries its full path from the root.
  for (const auto& sub : key.subkeys) WriteKey(out, *sub, path + "\\" + sub->name, false);
}

std::string Serialize(const Key& root) {
  std::string out(kHeader);
  // The lines beginning with a semicolon are notes for a human reader, and Parse skips them.
  out +=
      "\n; Classes root of the VelkFTP object runtime for this user. One [key] line per key,\n"
      "; then its values: @=\"default value\" or \"name\"=\"data\"; backslash escapes in quotes.\n";
  WriteKey(out, root, std::string(kRootName), true);
  return out;
}

// Reads a quoted text starting at line[*pos] == '"'; leaves *pos after it.
bool ReadQuoted(std::string_view line, size_t* pos, std::string* text, std::string* why) {
  if (*pos >= line.size() || line[*pos] != '"') {
    *why = "expected a quoted text";
    return false;
  }
  text->clear();
  size_t i = *pos + 1;
  while (i < line.size()) {
    char c = line[i++];
    if (c == '"') {
      *pos = i;
      return true;
    }
    if (c != '\\') {
      *text += c;
      continue;
    }
    // A backslash as the last character has nothing to escape; the text then counts as
    // unterminated.
    if (i >= line.size()) break;
    char e = line[i++];
    switch (e) {
      case '\\': *text += '\\'; break;
      case '"': *text += '"'; break;
      case 'n': *text += '\n'; break;
      case 'r': *text += '\r'; break;
      case 't': *text += '\t'; break;
      case 'x': {
        // -1 stands both for a character that is no hex digit and for the end of the line, so one
        // test covers the two.
        int hi = i < line.size() ? platform::HexDigit(line[i]) : -1;
        int lo = i + 1 < line.size() ? platform::HexDigit(line[i + 1]) : -1;
        if (hi < 0 || lo < 0) {
          *why = "bad \\x escape";
          return false;
        }
        // \x1B decodes as 1 * 16 + 11 = 27, the reverse of what AppendQuoted writes.
        char decoded = static_cast<char>(hi * 16 + lo);
        if (decoded == '\0') {
          *why = "NUL character in a quoted text";
          return false;
        }
        *text += decoded;
        i += 2;
        break;
      }
      default:
        *why = std::string("unknown escape \\") + e;
        return false;
    }
  }
  *why = "unterminated quoted text";
  return false;
}

HRESULT Parse(const std::string& file, const std::string& content, Key* root) {
  auto damaged = [&](size_t lineNo, const std::string& why) {
    return Fail(REGDB_E_READREGDB,
                "registry file " + file + " is damaged at line " + std::to_string(lineNo) + ": " + why);
  };
  // The key named by the latest [key] line; the value lines that follow go into it.
  Key* current = nullptr;
  bool headerSeen = false;
  size_t lineNo = 0;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    // The last line may lack its newline.
    if (end == std::string::npos) end = content.size();
    std::string_view line(content.data() + start, end - start);
    start = end + 1;
    ++lineNo;
    // Lets a file saved with CR LF line ends load as well.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == ';') continue;
    if (line.find('\0') != std::string_view::npos) return damaged(lineNo, "NUL character");
    if (!headerSeen) {
      if (line != kHeader) return damaged(lineNo, "expected the first line \"" + std::string(kHeader) + "\"");
      headerSeen = true;
      continue;
    }
    if (line.front() == '[') {
      // A line of just "[" fails here too, so the substr below works on at least two characters.
      if (line.back() != ']') return damaged(lineNo, "key line without a closing ']'");
      std::string_view path = line.substr(1, line.size() - 2);
      // The root name must end the path or be followed by a backslash; a longer name that merely
      // begins with it is refused.
      if (path.size() < kRootName.size() || !platform::SameNoCase(path.substr(0, kRootName.size()), kRootName) ||
          (path.size() > kRootName.size() && path[kRootName.size()] != '\\')) {
        return damaged(lineNo, "key outside " + std::string(kRootName));
      }
      std::string_view rel = path.size() > kRootName.size() ? path.substr(kRootName.size() + 1) : std::string_view();
      // SplitPath would take the empty rest as the root key, so a path ending right after the
      // root's backslash has to be caught here.
      if (path.size() > kRootName.size() && rel.empty()) return damaged(lineNo, "empty key name");
      std::vector<std::string> parts;
      // RegistryLastError still holds the reason SplitPath gave; damaged puts it into its own
      // message before it records the new failure.
      if (FAILED(SplitPath(rel, &parts))) return damaged(lineNo, RegistryLastError());
      current = root;
      // Child returns a key that already exists, so a key listed twice is merged into one.
      for (const auto& p : parts) current = current->Child(p);
      continue;
    }
    if (!current) return damaged(lineNo, "value before the first key");
    std::string name;
    std::string data;
    std::string why;
    size_t pos = 0;
    if (line.front() == '@') {
      pos = 1;
    } else if (!ReadQuoted(line, &pos, &name, &why)) {
      return damaged(lineNo, "value name: " + why);
    } else if (name.empty()) {
      return damaged(lineNo, "empty value name (the default value is written @)");
    }
    if (pos >= line.size() || line[pos] != '=') return damaged(lineNo, "expected '=' after the value name");
    ++pos;
    if (!ReadQuoted(line, &pos, &data, &why)) return damaged(lineNo, "value data: " + why);
    if (pos != line.size()) return damaged(lineNo, "text after the value data");
    // When a value is given twice the later line wins, and FindValue ignores case in deciding that
    // two names are the same.
    if (Value* v = current->FindValue(name)) {
      v->data = data;
    } else {
      current->values.push_back(Value{name, data});
    }
  }
  // A file of zero length counts as an empty registry, but one that holds only comments or blank
  // lines is damaged.
  if (!headerSeen && !content.empty()) return damaged(lineNo, "no header line");
  return S_OK;
}

// ---- files ------------------------------------------------------------------

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  // A copy would close the same descriptor twice, and by then the number could belong to another
  // file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string ErrnoText(int err) { return std::strerror(err); }

std::string DataDirectory() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // XDG_DATA_HOME counts only as an absolute path. Otherwise the directory is built from HOME,
  // then from the user's passwd entry, and last from /tmp.
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/velkftp";
  const char* home = std::getenv("HOME");
  std::string homeDir = home && home[0] ? home : "";
  if (homeDir.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid())) homeDir = pw->pw_dir ? pw->pw_dir : "";
  }
  if (homeDir.empty()) homeDir = "/tmp";
  return homeDir + "/.local/share/velkftp";
}

std::string RegistryFile(const std::string& dir) { return dir + "/classes.reg"; }

HRESULT MakeDirectories(const std::string& dir) {
  // Starts at 1 to step over the leading slash. For "/a/b" it creates "/a" at position 2 and
  // "/a/b" at position 4, the end of the string; directories that already exist are accepted.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(REGDB_E_WRITEREGDB, "cannot create directory " + prefix + ": " + ErrnoText(errno));
    }
  }
  return S_OK;
}

HRESULT Load(const std::string& file, Key* root) {
  Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) {
    // No file yet means an empty registry, not an error: root stays as the caller made it.
    if (errno == ENOENT) return S_OK;
    return Fail(REGDB_E_READREGDB, "cannot open registry file " + file + ": " + ErrnoText(errno));
  }
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) {
    return Fail(REGDB_E_READREGDB, "cannot read registry file " + file + ": " + ErrnoText(errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail(REGDB_E_READREGDB, "registry file " + file + " is not a regular file");
  if (st.st_size > kMaxFileSize) return Fail(REGDB_E_READREGDB, "registry file " + file + " is too large");
  std::string content;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(REGDB_E_READREGDB, "cannot read registry file " + file + ": " + ErrnoText(errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    // Checked again while reading, because the file may have grown since fstat.
    if (content.size() > static_cast<size_t>(kMaxFileSize)) {
      return Fail(REGDB_E_READREGDB, "registry file " + file + " is too large");
    }
  }
  return Parse(file, content, root);
}

HRESULT WriteAll(int fd, const std::string& text, const std::string& file) {
  size_t done = 0;
  // write may take only part of the text, so the loop goes on from where the last call stopped.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(REGDB_E_WRITEREGDB, "cannot write " + file + ": " + ErrnoText(errno));
    }
    done += static_cast<size_t>(n);
  }
  return S_OK;
}

HRESULT Store(const std::string& dir, const std::string& file, const Key& root) {
  // The new file lies in the same directory, since rename cannot cross file systems.
  // RegistryUpdate calls Store with the lock held, so no two updates use this fixed name at once.
  const std::string temp = file + ".new";
  const std::string text = Serialize(root);
  {
    Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.fd < 0) return Fail(REGDB_E_WRITEREGDB, "cannot create " + temp + ": " + ErrnoText(errno));
    HRESULT hr = WriteAll(out.fd, text, temp);
    // The data must reach the disk before the rename; after a crash the final name could otherwise
    // stand for a file with missing contents.
    if (SUCCEEDED(hr) && ::fsync(out.fd) != 0) {
      hr = Fail(REGDB_E_WRITEREGDB, "cannot flush " + temp + ": " + ErrnoText(errno));
    }
    if (FAILED(hr)) {
      ::unlink(temp.c_str());
      return hr;
    }
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    // Saved first, as unlink may overwrite errno.
    int err = errno;
    ::unlink(temp.c_str());
    return Fail(REGDB_E_WRITEREGDB, "cannot replace " + file + ": " + ErrnoText(err));
  }
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd >= 0) ::fsync(d.fd);  // best effort: the rename itself is already visible
  return S_OK;
}

// The update this thread has open. An update started inside it joins it
// (a second flock would wait for ourselves), so that what one caller does
// in several steps lands as one new version of the file.
struct OpenUpdate {
  Key* root;
  // Needed because the enclosing editor's own changed_ does not see what a nested update did to
  // the tree.
  bool changedByNested;
};
// Per thread, so that another thread does not join this update but waits at flock; each update
// opens the lock file anew, and flock also excludes separate opens within one process.
thread_local OpenUpdate* t_openUpdate = nullptr;

Key DeepCopy(const Key& from) {
  Key to;
  to.name = from.name;
  to.values = from.values;
  for (const auto& k : from.subkeys) to.subkeys.push_back(std::make_unique<Key>(DeepCopy(*k)));
  return to;
}

// Keeps exceptions, including those thrown by the caller's body, from leaving the registry
// functions. By the time a handler runs, unwinding has already destroyed the locals of f, among
// them the lock's descriptor.
HRESULT Guarded(const std::function<HRESULT()>& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return Fail(E_OUTOFMEMORY, "out of memory");
  } catch (...) {
    return Fail(E_FAIL, "unexpected failure in the registry");
  }
}

}  // namespace

HRESULT RegistryUpdate(const std::function<HRESULT(Editor&)>& body) {
  ClearRegistryError();
  if (t_openUpdate != nullptr) {
    // Nested: all or nothing within the enclosing update.
    return Guarded([&]() -> HRESULT {
      // The nested body works on a copy, so when it fails the copy is simply dropped and the
      // enclosing update goes on with its tree unchanged.
      Key copy = DeepCopy(*t_openUpdate->root);
      TreeEditor editor(&copy);
      const HRESULT hr = body(editor);
      if (FAILED(hr) || !editor.changed()) return hr;
      *t_openUpdate->root = std::move(copy);
      t_openUpdate->changedByNested = true;
      return hr;
    });
  }
  return Guarded([&]() -> HRESULT {
    const std::string dir = DataDirectory();
    HRESULT hr = MakeDirectories(dir);
    if (FAILED(hr)) return hr;
    // The lock needs a file of its own: Store replaces the registry file by rename, and a lock
    // taken on that would stay with the old one.
    const std::string lockFile = dir + "/classes.lock";
    Fd lock(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.fd < 0) return Fail(REGDB_E_WRITEREGDB, "cannot open " + lockFile + ": " + ErrnoText(errno));
    while (::flock(lock.fd, LOCK_EX) != 0) {
      if (errno != EINTR) return Fail(REGDB_E_WRITEREGDB, "cannot lock " + lockFile + ": " + ErrnoText(errno));
    }
    // Closing the descriptor (Fd's destructor) releases the lock.
    const std::string file = RegistryFile(dir);
    Key root;
    // Loaded only after the lock is held, so that this update builds on the last writer's version
    // and does not undo it.
    hr = Load(file, &root);
    if (FAILED(hr)) return hr;
    TreeEditor editor(&root);
    OpenUpdate open{&root, false};
    // Clears t_openUpdate when body throws. Left set, it would point at locals that no longer
    // exist, and the next update on this thread would join them.
    struct Closer {
      ~Closer() { t_openUpdate = nullptr; }
    } closer;
    t_openUpdate = &open;
    hr = body(editor);
    // Cleared once body is done, so that only calls made from within body count as nested.
    t_openUpdate = nullptr;
    // A failed body leaves the file as it was, since the changes exist only in root. A body that
    // changed nothing keeps its own result, such as S_FALSE, and nothing is written.
    if (FAILED(hr) || !(editor.changed() || open.changedByNested)) return hr;
    HRESULT stored = Store(dir, file, root);
    // A failure to store replaces the body's result; otherwise the caller gets the exact success
    // code body returned.
    return FAILED(stored) ? stored : hr;
  });
}

HRESULT RegistryRead(const std::function<HRESULT(Editor&)>& body) {
  ClearRegistryError();
  return Guarded([&]() -> HRESULT {
    if (t_openUpdate != nullptr) {
      // Inside an update: what it has changed so far, on a copy.
      Key copy = DeepCopy(*t_openUpdate->root);
      TreeEditor editor(&copy);
      return body(editor);
    }
    // Read without the lock and never stored, so anything body changes through the editor is lost
    // when it returns.
    Key root;
    HRESULT hr = Load(RegistryFile(DataDirectory()), &root);
    if (FAILED(hr)) return hr;
    TreeEditor editor(&root);
    return body(editor);
  });
}


// One store for every program here.
HRESULT OtherViewKeyExists(const std::string&) { return S_FALSE; }

// Worked out from the environment on every call, by the same steps RegistryUpdate and RegistryRead
// use.
std::string RegistryLocation() { return RegistryFile(DataDirectory()); }

}  // namespace registry
