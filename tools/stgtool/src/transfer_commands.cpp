// import and export: between a compound file and a folder tree, losing nothing: what files
// cannot hold (classes, state bits, times, which names came from a file) travels in the
// metadata file (metadata.h).
//
// Import first reads the whole folder and checks it: names that do not convert, that two
// entries would share (case, escapes), that a new element may not have, kinds that clash
// with the file; any of these stops it before anything is written. A file that does not
// exist yet is built under a reserved name beside it, in one go, and gets its name only
// when complete. An existing file takes the whole import as one change (OpenForChange):
// all of it, or, whatever stops it, nothing.
//
// Export builds the folder under a reserved name beside the target and gives it the
// target's name only when complete; the first failure stops it, and what it wrote goes. It
// works through directory descriptors (openat, mkdirat) with O_NOFOLLOW and O_EXCL, and
// every name it writes is escaped into one plain file name, so a hostile file can neither
// climb out of the folder nor write through a symbolic link.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "common.h"
#include "fill_stream.h"
#include "folder.h"
#include "metadata.h"
#include "names.h"
#include "progress.h"
#include "sibling_file.h"
#include "stop.h"

namespace stgtool {
namespace {

// ---- import ----

// One entry of the source folder, as import will copy it.
struct Item {
  // Kept small (a folder of 100,000 files is held whole): what messages show, DIR/..., is
  // made from the folders' names when needed.
  std::string file_name;  // as on disk, in its folder
  std::u16string name;    // the element's name
  bool folder = false;
  bool exists = false;      // the file holds an element of that name already
  std::uint64_t size = 0;   // a file's size when scanned
  std::vector<Item> items;  // a folder's entries
};

// Reads the source folder into Items and checks everything that could stop the import
// half-way. Each check that fails prints one message and makes Scan return false.
class ImportScan {
 public:
  ImportScan(std::string file, dev_t device, ino_t inode, const Metadata& metadata)
      : file_(std::move(file)), device_(device), inode_(inode), metadata_(metadata) {}

  // The folder open as `dir` (shown as `shown`) holds the elements at `path`; `existing`
  // is the file's storage there, or null.
  bool Scan(int dir, const std::string& shown, std::vector<std::u16string>* path,
            IStorage* existing, std::vector<Item>* items) {
    std::vector<FolderEntry> entries;
    if (!ListFolder(dir, &entries)) return Stop(shown, std::strerror(errno));
    for (const FolderEntry& entry : entries) {
      if (path->empty() && entry.name == kMetadataFile) continue;
      Item item;
      item.file_name = entry.name;
      const std::string item_shown = Sub(shown, entry.name);
      unsigned char kind = entry.kind;
      // The kind as the folder listing gives it; a stat where the listing does not say,
      // where the entry may be the compound file itself, and for a file's size.
      if (kind == DT_UNKNOWN || kind == DT_REG || entry.inode == inode_) {
        struct stat st;
        if (::fstatat(dir, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
          return Stop(item_shown, std::strerror(errno));
        item.size = static_cast<std::uint64_t>(st.st_size);
        if (st.st_dev == device_ && st.st_ino == inode_) {
          // The compound file itself, inside the folder: reading it while it grows would
          // never end. (Named as the user named it: a new file is built under another name.)
          std::fprintf(stderr, "stgtool: %s: skipped: the file being written\n",
                       ShownFile(file_).c_str());
          continue;
        }
        kind = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISREG(st.st_mode) ? DT_REG
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
      }
      if (kind != DT_DIR && kind != DT_REG) {
        std::fprintf(stderr, "stgtool: %s: skipped: %s\n", ShownFile(item_shown).c_str(),
                     kind == DT_LNK ? "symbolic link" : "not a regular file or folder");
        continue;
      }
      item.folder = kind == DT_DIR;
      if (!item.folder) {
        bytes_ += item.size;
        if (item.size >= kMiniStreamCutoff) regular_bytes_ += item.size;
      }
      // File names carry element names in their escaped form; one that does not parse as
      // one is taken literally.
      auto name = ParseName(entry.name);
      if (!name) name = ToUtf16(entry.name);
      if (!name) return Stop(item_shown, "the file name is not UTF-8");
      item.name = std::move(*name);
      items->push_back(std::move(item));
    }
    // Two entries that would be one element: stop before either is written.
    std::stable_sort(items->begin(), items->end(), [](const Item& a, const Item& b) {
      return StgCompareElementNames(a.name, b.name) < 0;
    });
    for (std::size_t i = 1; i < items->size(); ++i) {
      const Item& a = (*items)[i - 1];
      const Item& b = (*items)[i];
      if (StgCompareElementNames(a.name, b.name) == 0) {
        std::fprintf(stderr, "stgtool: %s and %s are the same element name; nothing was imported\n",
                     Quoted(Sub(shown, a.file_name)).c_str(),
                     Quoted(Sub(shown, b.file_name)).c_str());
        return false;
      }
    }
    for (Item& item : *items) {
      path->push_back(item.name);
      bool ok = Check(dir, shown, item, path, existing);
      path->pop_back();
      if (!ok) return false;
    }
    return true;
  }

  // What the scanned files hold: all of it, and what goes into streams of 4096 bytes or
  // more (see CheckRoomFor).
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t regular_bytes() const { return regular_bytes_; }

 private:
  // Streams below this size go into the mini stream.
  static constexpr std::uint64_t kMiniStreamCutoff = 4096;

  bool Check(int dir, const std::string& folder_shown, Item& item,
             std::vector<std::u16string>* path, IStorage* existing) {
    const std::string shown = Sub(folder_shown, item.file_name);
    // A name the file holds already, or one the metadata says came from a file, may be
    // any name; a new one is held to the rule for new names.
    std::uint32_t type = 0;
    bool exists = false;
    if (existing != nullptr) {
      HRESULT hr = ElementType(existing, item.name, &type);
      if (FAILED(hr) && hr != STG_E_FILENOTFOUND) return Reported(Fail(file_, hr, JoinPath(*path)));
      exists = SUCCEEDED(hr);
    }
    item.exists = exists;
    if (exists && item.folder != (type == STGTY_STORAGE)) {
      return Stop(shown, std::string(item.folder ? "a folder" : "a file") + ", but " +
                             Quoted(JoinPath(*path)) + " in " + file_ + " is a " +
                             (item.folder ? "stream" : "storage"));
    }
    std::string problem = NameProblem(item.name);
    if (problem.empty() && !exists && metadata_.count(*path) == 0)
      problem = NewNameProblem(item.name);
    if (!problem.empty()) return Stop(shown, "the element name " + problem);
    if (!item.folder) return true;
    Fd sub(::openat(dir, item.file_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) return Stop(shown, std::strerror(errno));
    Ref<IStorage> inner;
    if (exists) {
      HRESULT hr =
          existing->OpenStorage(item.name.c_str(), nullptr, kReadChild, nullptr, 0, inner.Out());
      if (FAILED(hr)) return Reported(Fail(file_, hr, JoinPath(*path)));
    }
    return Scan(sub.get(), shown, path, inner.get(), &item.items);
  }

  bool Stop(const std::string& where, const std::string& what) {
    std::fprintf(stderr, "stgtool: %s: %s; nothing was imported\n", ShownFile(where).c_str(),
                 what.c_str());
    return false;
  }
  static bool Reported(int /*exit status*/) { return false; }

  std::string file_;
  dev_t device_;
  ino_t inode_;
  const Metadata& metadata_;
  std::uint64_t bytes_ = 0;
  std::uint64_t regular_bytes_ = 0;
};

// Writes the checked Items into the file. The first failure stops it, with one message.
class Importer {
 public:
  Importer(std::string file, const Metadata& metadata, Progress* progress)
      : file_(std::move(file)), metadata_(metadata), progress_(progress) {}

  // The folder open as `dir`, shown as `shown`.
  bool Folder(int dir, const std::string& shown, const std::vector<Item>& items, IStorage* storage,
              std::vector<std::u16string>* path) {
    for (const Item& item : items) {
      if (StopSignal() != 0) return Done(kStopped, "");
      path->push_back(item.name);
      const std::string item_shown = Sub(shown, item.file_name);
      bool ok = item.folder ? Storage(dir, item, item_shown, storage, path)
                            : Stream(dir, item, item_shown, storage, path);
      path->pop_back();
      if (!ok) return false;
    }
    return true;
  }

  // The root's own facts, last: filling the file changes its modified time.
  bool Root(IStorage* root) {
    auto facts = metadata_.find({});
    if (facts == metadata_.end()) return true;
    return Done(ApplyFacts(root, nullptr, facts->second, true), "");
  }

 private:
  bool Storage(int dir, const Item& item, const std::string& shown, IStorage* parent,
               std::vector<std::u16string>* path) {
    Fd sub(::openat(dir, item.file_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) return FileFailed(shown, errno);
    Ref<IStorage> child;
    HRESULT hr = parent->CreateStorage(item.name.c_str(), kWrite, 0, 0, child.Out());
    if (hr == STG_E_FILEALREADYEXISTS)
      hr = parent->OpenStorage(item.name.c_str(), nullptr, kWrite, nullptr, 0, child.Out());
    if (!Done(hr, shown)) return false;
    if (!Folder(sub.get(), shown, item.items, child.get(), path)) return false;
    child.Reset();
    // Times last: filling a storage changes its modified time.
    auto facts = metadata_.find(*path);
    if (facts == metadata_.end() || !facts->second.storage) return true;
    return Done(ApplyFacts(parent, item.name.c_str(), facts->second, true), shown);
  }

  bool Stream(int dir, const Item& item, const std::string& shown, IStorage* parent,
              std::vector<std::u16string>* path) {
    Fd fd(::openat(dir, item.file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return FileFailed(shown, errno);
    // A stream replaced is rewritten in place: it keeps its name as stored and its facts,
    // unless the metadata gives them.
    int read_error = 0;
    HRESULT hr =
        FillStream(parent, item.name, item.exists, fd.get(), progress_, &read_error, &item.size);
    if (hr == S_FALSE) return FileFailed(shown, read_error);
    if (hr == STG_E_DOCFILETOOLARGE) {
      FailTooLarge(file_, JoinPath(*path));
      return false;
    }
    if (!Done(hr, shown)) return false;
    auto facts = metadata_.find(*path);
    if (facts == metadata_.end() || facts->second.storage) return true;
    return Done(ApplyFacts(parent, item.name.c_str(), facts->second, true), shown);
  }

  // Sets the facts of element `name` of `parent` (null: `parent` itself). With `all`, every
  // fact, zeros included (they are the recorded ones); otherwise only those that are set.
  static HRESULT ApplyFacts(IStorage* parent, const char16_t* name, const ElementFacts& f,
                            bool all) {
    HRESULT hr = S_OK;
    if (all || !(f.clsid == CLSID{})) hr = parent->SetElementClass(name, f.clsid);
    if (SUCCEEDED(hr) && (all || f.state_bits != 0))
      hr = parent->SetElementStateBits(name, f.state_bits, ~0u);
    if (SUCCEEDED(hr) && (all || Ticks(f.ctime) != 0 || Ticks(f.mtime) != 0))
      hr = parent->SetElementTimes(name, &f.ctime, nullptr, &f.mtime);
    return hr;
  }

  bool Done(HRESULT hr, const std::string& where) {
    if (SUCCEEDED(hr)) return true;
    Fail(file_, hr, where);
    return false;
  }
  bool FileFailed(const std::string& where, int error) {
    FailWith(where, std::string(std::strerror(error)) + "; nothing was imported");
    return false;
  }

  std::string file_;
  const Metadata& metadata_;
  Progress* progress_;
};

// Reads the metadata file at the top of the folder, when there is one. False after a
// message when it cannot be read or is no metadata file.
bool ReadMetadata(int folder, const std::string& dir, Metadata* out) {
  Fd fd(::openat(folder, kMetadataFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  const std::string shown = Sub(dir, kMetadataFile);
  if (fd.get() < 0) {
    if (errno == ENOENT) return true;
    FailWith(shown, std::strerror(errno));
    return false;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      FailWith(shown, std::strerror(errno));
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::string error;
  if (!ParseMetadata(text, out, &error)) {
    FailWith(shown, error + "; nothing was imported");
    return false;
  }
  return true;
}

// Builds the new compound file `file` from the folder open as `folder`.
int ImportNew(const std::string& file, int folder, const std::string& dir, const Metadata& metadata,
              bool progress_wanted) {
  int fd = -1;
  SiblingFile temp(file, "import", &fd);  // removed on every return below but the last
  if (temp.path().empty()) return FailWith(FolderOf(file), std::strerror(errno));
  // The permissions a file made the usual way would get.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  struct stat self {};
  ::fstat(fd, &self);
  ::close(fd);
  std::vector<Item> items;
  std::vector<std::u16string> path;
  ImportScan scan(file, self.st_dev, self.st_ino, metadata);
  if (!scan.Scan(folder, dir, &path, nullptr, &items)) return kExitFailure;
  if (scan.regular_bytes() >= kVersion3Limit)
    return FailWith(dir, "holds more than a version-3 file can (2 GiB); nothing was imported");
  std::u16string temp16;
  if (!FileName16(temp.path(), &temp16)) return Fail(file, STG_E_INVALIDNAME);
  {
    Ref<IStorage> root;
    HRESULT hr =
        StgCreateDocfile(temp16.c_str(), kWrite | STGM_CREATE | STGM_SIMPLE, 0, root.Out());
    if (FAILED(hr)) return Fail(file, hr);
    Progress progress(progress_wanted, scan.bytes());
    Importer importer(file, metadata, &progress);
    if (!importer.Folder(folder, dir, items, root.get(), &path) || !importer.Root(root.get()))
      return kExitFailure;  // reported; the file is unusable and goes
    hr = root->Commit(STGC_DEFAULT);
    if (FAILED(hr)) return Fail(file, hr);
  }
  if (StopSignal() != 0) return Fail(file, kStopped);
  if (!temp.Install(file, false)) {
    int error = errno;
    return error == EEXIST ? Fail(file, STG_E_FILEALREADYEXISTS)
                           : FailWith(file, std::strerror(error));
  }
  return kExitOk;
}

// ---- export ----

class Exporter {
 public:
  // `dir` is the target as the user named it, for messages.
  Exporter(std::string file, std::string dir, Progress* progress)
      : file_(std::move(file)), dir_(std::move(dir)), progress_(progress) {}

  // Writes the elements of `storage` into the folder open as `folder`. False after one
  // message at the first failure.
  bool Storage(IStorage* storage, int folder, const std::string& shown,
               std::vector<std::u16string>* path) {
    std::vector<Stat> elements;
    HRESULT hr = ListElements(storage, &elements);
    if (FAILED(hr)) return Failed(Fail(file_, hr, JoinPath(*path)));
    for (const Stat& e : elements) {
      if (StopSignal() != 0) return Failed(Fail(file_, kStopped));
      path->push_back(e.Name());
      metadata_ += MetadataLine(*path, e);
      const std::string name = EscapeFileName(path->back());
      const std::string where = Sub(shown, name);
      if (e.type == STGTY_STORAGE) {
        Ref<IStorage> child;
        hr = storage->OpenStorage(e.pwcsName, nullptr, kReadChild, nullptr, 0, child.Out());
        if (FAILED(hr)) return Failed(Fail(file_, hr, JoinPath(*path)));
        if (::mkdirat(folder, name.c_str(), 0777) != 0)
          return Failed(FailWith(where, std::strerror(errno)));
        Fd sub(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() < 0) return Failed(FailWith(where, std::strerror(errno)));
        if (!Storage(child.get(), sub.get(), where, path)) return false;
      } else if (!Stream(storage, e.pwcsName, folder, name, where, *path)) {
        return false;
      }
      path->pop_back();
    }
    return true;
  }

  // Adds the root's line; call before Storage.
  void RootFacts(const STATSTG& root) { metadata_ += MetadataLine({}, root); }

  // Writes the metadata file into the folder open as `folder`.
  bool WriteMetadata(int folder) {
    const std::string text = MetadataHeader() + metadata_;
    return WriteFile(folder, kMetadataFile, Sub(dir_, kMetadataFile),
                     [&](auto&& write) { write(text.data(), text.size()); });
  }

 private:
  bool Stream(IStorage* storage, const char16_t* element, int folder, const std::string& name,
              const std::string& where, const std::vector<std::u16string>& path) {
    Ref<IStream> stream;
    HRESULT hr = storage->OpenStream(element, nullptr, kReadChild, 0, stream.Out());
    if (FAILED(hr)) return Failed(Fail(file_, hr, JoinPath(path)));
    HRESULT read = S_OK;
    if (!WriteFile(folder, name, where, [&](auto&& write) {
          read = CopyStreamOut(stream.get(), [&](const unsigned char* data, std::uint32_t size) {
            progress_->Add(size);
            return write(data, size);
          });
        }))
      return false;
    if (FAILED(read)) return Failed(Fail(file_, read, JoinPath(path)));
    return true;
  }

  // Creates the new file `name` in `folder` and fills it through fill(write), where
  // write(data, size) returns false on a failure (fill then stops). Reports a failure to
  // write the file and returns false then.
  template <typename Fill>
  bool WriteFile(int folder, const std::string& name, const std::string& where, Fill&& fill) {
    Fd out(
        ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.get() < 0) return Failed(FailWith(where, std::strerror(errno)));
    int error = 0;
    auto write = [&](const void* data, std::size_t size) {
      const char* p = static_cast<const char*>(data);
      while (size > 0) {
        ssize_t n = ::write(out.get(), p, size);
        if (n < 0) {
          if (errno == EINTR) continue;
          error = errno;
          return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
      }
      return true;
    };
    fill(write);
    if (error != 0) return Failed(FailWith(where, std::strerror(error)));
    if (::close(out.release()) != 0) return Failed(FailWith(where, std::strerror(errno)));
    return true;
  }

  static bool Failed(int /*exit status*/) { return false; }

  std::string file_;
  std::string dir_;
  Progress* progress_;
  std::string metadata_;
};

// The last part of a path ("out" for "a/out/").
std::string BaseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Gives the complete folder `temp` (in the folder open as `parent`) the name `target`. An
// empty folder there is replaced; a folder with content only with `force`, and removed
// after the swap. Reports a failure; false then, and `temp` stays for the caller to remove.
bool InstallFolder(int parent, const std::string& temp, const std::string& target,
                   const std::string& shown, bool force) {
  if (::renameat2(parent, temp.c_str(), parent, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EEXIST && errno != EINVAL && errno != ENOSYS) {
    FailWith(shown, std::strerror(errno));
    return false;
  }
  // An empty folder gives way to a plain rename.
  if (::renameat(parent, temp.c_str(), parent, target.c_str()) == 0) return true;
  if (errno != ENOTEMPTY && errno != EEXIST) {
    FailWith(shown, errno == ENOTDIR ? "exists and is not a folder" : std::strerror(errno));
    return false;
  }
  if (!force) {
    FailWith(shown, "exists and is not empty (use --force to replace it)");
    return false;
  }
  // Swapped in one step, so that the name always holds a whole folder; the old one then
  // goes under the reserved name.
  if (::renameat2(parent, temp.c_str(), parent, target.c_str(), RENAME_EXCHANGE) != 0) {
    FailWith(shown, std::strerror(errno));
    return false;
  }
  if (!RemoveTree(parent, temp))
    std::fprintf(stderr, "stgtool: %s: the old folder could not be removed: %s\n",
                 ShownFile(Sub(FolderOf(shown), temp)).c_str(), std::strerror(errno));
  return true;
}

}  // namespace

int RunImport(const Args& args) {
  const std::string& file = args.positional[0];
  const std::string& dir = args.positional[1];
  double wait = 0;
  int status = kExitOk;
  if (!ParseWait("import", args, &wait, &status)) return status;
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return FailWith(dir, std::strerror(errno));
  Metadata metadata;
  if (!ReadMetadata(folder.get(), dir, &metadata)) return kExitFailure;
  std::u16string name;
  if (!FileName16(file, &name)) return Fail(file, STG_E_INVALIDNAME);
  Ref<IStorage> root;
  HRESULT hr = OpenWaiting(file, kWrite | STGM_TRANSACTED, wait, &root);
  if (hr == STG_E_FILENOTFOUND)
    return ImportNew(file, folder.get(), dir, metadata, ShowProgress(args));
  if (FAILED(hr)) return FailOpen(file, hr, wait);
  struct stat self {};
  ::stat(file.c_str(), &self);
  std::vector<Item> items;
  std::vector<std::u16string> path;
  ImportScan scan(file, self.st_dev, self.st_ino, metadata);
  if (!scan.Scan(folder.get(), dir, &path, root.get(), &items)) return kExitFailure;
  if (FAILED(CheckRoomFor(file, scan.regular_bytes())))
    return FailWith(file, "a version-3 file cannot grow past 2 GiB; nothing was imported");
  // One change: on any failure below the root goes without a commit, and with it all.
  Progress progress(ShowProgress(args), scan.bytes());
  Importer importer(file, metadata, &progress);
  if (!importer.Folder(folder.get(), dir, items, root.get(), &path) || !importer.Root(root.get()))
    return kExitFailure;
  return CommitChange(file, root.get());
}

int RunExport(const Args& args) {
  const std::string& file = args.positional[0];
  const std::string& dir = args.positional[1];
  std::string bare = dir;  // without trailing slashes, for the folder that holds it
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  Ref<IStorage> root;
  HRESULT hr = OpenRoot(file, false, &root);
  if (FAILED(hr)) return Fail(file, hr);
  Stat root_stat;
  hr = root->Stat(&root_stat, STATFLAG_NONAME);
  if (FAILED(hr)) return Fail(file, hr);
  root_stat.type = STGTY_STORAGE;

  // Whatever stands at the target, only a folder is ever replaced, and never through a
  // link; look before writing anything.
  const std::string target = BaseName(bare);
  const std::string holder = FolderOf(bare);
  Fd parent(::open(holder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return FailWith(holder, std::strerror(errno));
  struct stat there {};
  if (target.empty() || target == "." || target == ".." || target == "/")
    return FailWith(dir, "is not a folder export can replace");
  if (::fstatat(parent.get(), target.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISDIR(there.st_mode)) return FailWith(dir, "exists and is not a folder");
    Fd existing(::openat(parent.get(), target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    std::vector<FolderEntry> entries;
    if (existing.get() >= 0 && ListFolder(existing.get(), &entries) && !entries.empty() &&
        !args.Has("--force"))
      return FailWith(dir, "exists and is not empty (use --force to replace it)");
  }

  std::string temp = ".stgtool-export-XXXXXX";
  {
    std::string full = Sub(holder, temp);
    if (::mkdtemp(full.data()) == nullptr) return FailWith(holder, std::strerror(errno));
    temp = BaseName(full);
  }
  // Removed on every failure below; the folder a mkdir would make.
  struct Cleanup {
    int parent;
    const std::string& name;
    bool armed = true;
    ~Cleanup() {
      if (armed) RemoveTree(parent, name);
    }
  } cleanup{parent.get(), temp};
  mode_t mask = ::umask(0);
  ::umask(mask);
  Fd out(::openat(parent.get(), temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (out.get() < 0 || ::fchmod(out.get(), 0777 & ~mask) != 0)
    return FailWith(dir, std::strerror(errno));

  std::uint64_t total = 0;
  if (FAILED(StreamBytes(root.get(), &total))) total = 0;  // the export says what fails
  Progress progress(ShowProgress(args), total);
  Exporter exporter(file, dir, &progress);
  exporter.RootFacts(root_stat);
  std::vector<std::u16string> path;
  if (!exporter.Storage(root.get(), out.get(), dir, &path) || !exporter.WriteMetadata(out.get()))
    return kExitFailure;
  if (!InstallFolder(parent.get(), temp, target, bare, args.Has("--force"))) return kExitFailure;
  cleanup.armed = false;
  return kExitOk;
}

}  // namespace stgtool
