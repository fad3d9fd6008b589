// A host of tzqgetcf made of memory for the tests: environment, clock, language, resource
// libraries and their strings, console, log, registry and a small file system in which a
// junction lists its target's entries, as a real one does.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/tzqgetcf/DSS.h"
#include "tools/tzqgetcf/GetcfHost.h"

namespace tzqgetcf::testing {

// English strings with the library's format arguments, marked so that tests can find them.
inline std::map<unsigned, std::wstring> EnglishStrings() {
  // The marks differ from one another, so a test can tell which text was printed. Formats 2, 5 and
  // 7 take one string and 4 takes one int, so a caller's arguments must match; an id that is not
  // listed comes back from LoadText as empty text.
  return {{1, L"[usage]\n"},      {2, L"[start %ls]\n"}, {3, L"[end]\n"},
          {4, L"[errors %d]\n"},  {5, L"[bad %ls]\n"},   {6, L"[folder]\n"},
          {7, L"[cannot %ls]\n"}, {11, L"Banner \u00A9 Taliven"}};
}

// Tests set the public members before a run and read them afterwards. The file system is one flat
// map from full path to Node: there are no child lists, and a folder's entries are found by
// comparing Parent() of the keys. Keys must therefore be in the form Norm gives, and their case
// counts. Error codes are returned as the numbers the tests expect, with 0 for success.
class FakeHost : public GetcfHost {
 public:
  // A junction needs `directory` set as well as its target, since ListDirectory, ChangeDirectory
  // and RemoveFolder turn away a node that is not a directory.
  struct Node {
    bool directory = false;
    std::wstring junction_target;  // set for a junction
    std::string content;
  };
  struct Value {
    unsigned long type;
    std::vector<uint8_t> data;
  };

  std::map<std::wstring, std::wstring> env;
  LocalTime now{2015, 6, 9, 21, 31, 59};
  unsigned language = 0x0409;
  // Names here must be lower case, because LoadResourceLibrary lowers the requested name before it
  // looks it up.
  std::set<std::wstring> libraries{L"tzqgetcf_lang_en.dll"};
  std::vector<std::wstring> libraries_tried;
  std::map<unsigned, std::wstring> strings = EnglishStrings();
  std::wstring console;
  bool log_fails = false;
  bool log_open = false;
  std::vector<std::wstring> log;  // every line written, line feed included
  std::map<std::wstring, std::map<std::wstring, Value>> registry;
  // Counts the attempts, so an OpenKey that finds nothing raises it too.
  int keys_opened = 0;
  std::map<std::wstring, Node> files;
  std::wstring cwd = L"C:\\";

  // Drops trailing backslashes but keeps the one of a drive root: "C:\a\" becomes "C:\a", while
  // "C:\" has three characters and stays as it is.
  static std::wstring Norm(std::wstring p) {
    while (p.size() > 3 && p.back() == L'\\') p.pop_back();
    return p;
  }
  // Cuts after the last backslash and normalizes: "C:\a\b" gives "C:\a", and "C:\a" gives "C:\". A
  // root is its own parent, which is how the upward walks in this class know where to stop; a path
  // without a backslash gives an empty string.
  static std::wstring Parent(const std::wstring& p) {
    size_t at = p.find_last_of(L'\\');
    return at == std::wstring::npos ? std::wstring() : Norm(p.substr(0, at + 1));
  }
  // Registry data as bytes, low byte of each character first. With `nul` false the terminator is
  // left out, for values stored unterminated.
  static std::vector<uint8_t> Utf16(const std::wstring& s, bool nul = true) {
    std::vector<uint8_t> out;
    for (wchar_t c : s) {
      out.push_back(static_cast<uint8_t>(c & 0xFF));
      out.push_back(static_cast<uint8_t>((c >> 8) & 0xFF));
    }
    if (nul) out.insert(out.end(), {0, 0});
    return out;
  }
  // Creates the folder and each missing ancestor. Only the flag is set, so a junction target or
  // other state already on a node survives.
  void MakeDir(const std::wstring& p) {
    for (std::wstring d = Norm(p); !d.empty();) {
      files[d].directory = true;
      std::wstring up = Parent(d);
      // The root is its own parent, so without this test the loop would not end.
      if (up == d) break;
      d = up;
    }
  }
  void MakeFile(const std::wstring& p, const std::string& content) {
    MakeDir(Parent(p));
    files[Norm(p)] = Node{false, L"", content};
  }
  bool Has(const std::wstring& p) const { return files.count(Norm(p)) != 0; }
  // The marker keeps an absent file apart from an empty one.
  std::string Content(const std::wstring& p) const {
    auto it = files.find(Norm(p));
    return it == files.end() ? "<missing>" : it->second.content;
  }
  bool Logged(const std::wstring& fragment) const {
    for (const auto& l : log) {
      if (l.find(fragment) != std::wstring::npos) return true;
    }
    return false;
  }

  std::wstring Getenv(const std::wstring& name) override {
    auto it = env.find(name);
    return it == env.end() ? std::wstring() : it->second;
  }
  LocalTime Now() override { return now; }
  unsigned UserLanguage() override { return language; }
  unsigned long LoadResourceLibrary(const std::wstring& name) override {
    // Recorded as asked for and before the lookup, so failed attempts and the original case can be
    // checked.
    libraries_tried.push_back(name);
    std::wstring lower;
    for (wchar_t c : name) lower.push_back(static_cast<wchar_t>(towlower(c)));
    return libraries.count(lower) ? 0 : 126;
  }
  std::wstring LoadText(unsigned id) override {
    auto it = strings.find(id);
    return it == strings.end() ? std::wstring() : it->second;
  }
  void Print(const std::wstring& text) override { console += text; }
  // Fails on request or when the folder of the log is missing. The file it creates stays empty:
  // the lines go to `log`, which is not cleared on reopening.
  bool OpenLog(const std::wstring& path, bool) override {
    if (log_fails || !Has(Parent(path))) return false;
    log_open = true;
    MakeFile(path, "");
    return true;
  }
  void WriteLog(const std::wstring& line) override {
    // Lines written before the log is opened or after it is closed are dropped.
    if (log_open) log.push_back(line);
  }
  void CloseLog() override { log_open = false; }

  // The handle is the address of the key's value map inside `registry`. A std::map keeps its
  // elements in place, so adding other keys leaves open handles valid; erasing this key would not.
  unsigned long OpenKey(const std::wstring& subkey, void** key) override {
    ++keys_opened;
    auto it = registry.find(subkey);
    if (it == registry.end()) return kErrorFileNotFound;
    *key = &it->second;
    return 0;
  }
  unsigned long QueryValue(void* key, const std::wstring& name, unsigned long* type,
                           std::vector<uint8_t>* data) override {
    // `key` must be a handle that OpenKey filled in; there is no check before the cast.
    auto& values = *static_cast<std::map<std::wstring, Value>*>(key);
    auto it = values.find(name);
    if (it == values.end()) return kErrorFileNotFound;
    *type = it->second.type;
    *data = it->second.data;
    return 0;
  }
  void CloseKey(void*) override {}

  // A junction's path as the system resolves it below the junction.
  std::wstring Resolve(const std::wstring& p) const {
    std::wstring n = Norm(p);
    // Looks for a junction from the full path upwards, so the deepest one is followed first. With
    // C:\j pointing to D:\t, "C:\j\x" becomes "D:\t\x", and the new path is resolved again in case
    // the target lies below another junction.
    for (std::wstring d = n; !d.empty();) {
      auto it = files.find(d);
      // The last component itself is not followed, so "C:\j" still names the junction and not its
      // target.
      if (it != files.end() && !it->second.junction_target.empty() && d != n)
        return Resolve(it->second.junction_target + n.substr(d.size()));
      std::wstring up = Parent(d);
      if (up == d) break;
      d = up;
    }
    return n;
  }
  unsigned long ChangeDirectory(const std::wstring& path) override {
    auto it = files.find(Resolve(path));
    if (it == files.end() || !it->second.directory) return kErrorFileNotFound;
    // Keeps the path as given, not the resolved one, so CurrentDirectory returns what the caller
    // passed.
    cwd = path;
    return 0;
  }
  std::wstring CurrentDirectory() override { return cwd; }
  // Creates one level only: 183 when the entry exists already, 3 when its parent is missing.
  // MakeDirectoryTree creates the parents too and accepts an existing folder.
  unsigned long MakeDirectory(const std::wstring& path) override {
    std::wstring p = Resolve(path);
    if (Has(p)) return 183;
    if (!Has(Parent(p))) return 3;
    files[p].directory = true;
    return 0;
  }
  unsigned long MakeDirectoryTree(const std::wstring& path) override {
    MakeDir(Resolve(path));
    return 0;
  }
  unsigned long ListDirectory(const std::wstring& path, std::vector<DirEntry>* out) override {
    // Cleared before the checks, so a failed call leaves no entries of an earlier one.
    out->clear();
    std::wstring p = Norm(path);
    auto self = files.find(p);
    if (self == files.end() || !self->second.directory) return 3;
    // From here on the entries are matched against the target, which is why a walk that does not
    // test for junctions reaches the target's contents.
    if (!self->second.junction_target.empty()) p = Resolve(self->second.junction_target);
    for (const auto& [name, node] : files) {
      // Takes direct children only. The second test is for a root, which is its own parent and
      // would otherwise list itself.
      if (Parent(name) != p || name == p) continue;
      out->push_back({name.substr(JoinLen(p)), node.directory, !node.junction_target.empty()});
    }
    return 0;
  }
  unsigned long RemoveFile(const std::wstring& path) override {
    // Resolves the path first, so deleting a file through a junction removes the target's file,
    // and a test can see that damage.
    auto it = files.find(Resolve(path));
    if (it == files.end() || it->second.directory) return kErrorFileNotFound;
    files.erase(it);
    return 0;
  }
  bool IsReparsePoint(const std::wstring& path) override {
    // Uses Norm and not Resolve, because the question is about the entry itself.
    auto it = files.find(Norm(path));
    return it != files.end() && !it->second.junction_target.empty();
  }
  // Removes one entry. An ordinary folder must be empty, but a junction goes without that test and
  // its target keeps its contents.
  unsigned long RemoveFolder(const std::wstring& path) override {
    std::wstring p = Norm(path);
    auto it = files.find(p);
    if (it == files.end() || !it->second.directory) return kErrorFileNotFound;
    if (it->second.junction_target.empty()) {
      for (const auto& [name, node] : files) {
        if (name != p && Parent(name) == p) return 145;  // not empty
      }
    }
    files.erase(p);
    return 0;
  }
  unsigned long CopyOneFile(const std::wstring& from, const std::wstring& to) override {
    auto src = files.find(Resolve(from));
    if (src == files.end() || src->second.directory) return kErrorFileNotFound;
    // An existing file at the destination is replaced, but the folder must be there already.
    std::wstring dst = Resolve(to);
    if (!Has(Parent(dst))) return 3;
    files[dst] = Node{false, L"", src->second.content};
    return 0;
  }

 private:
  // Length of the part to cut off a child's path to leave its name: 3 for "C:\", whose backslash
  // is counted already, and 5 for "C:\a". `p` must not be empty.
  static size_t JoinLen(const std::wstring& p) { return p.back() == L'\\' ? p.size() : p.size() + 1; }
};

// A collector in the state collector's place that cannot create its report file `file`, as the
// collectors of the other kinds may not: it gives up at once.
class GivingUp : public DSS {
 public:
  explicit GivingUp(std::wstring file) : file_(std::move(file)) {}
  void InitComp(DApp* parent) override {
    InitCollector(parent, L"DSS State ", 17, {4, 1, 0}, L"\\state");
  }
  // Starts whatever the selection is, so a test gets the failure without choosing options.
  void Collect() override {
    enabled_ = true;
    Log(L"Executing");
    GiveUp(file_, L"Failed to open file " + file_ + L" for write operation");
  }
  void Finish() override { WriteCompleted(); }

 private:
  std::wstring file_;
};

}  // namespace tzqgetcf::testing
