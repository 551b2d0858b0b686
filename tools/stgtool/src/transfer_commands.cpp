// import and export: between a compound file and a folder tree.
//
// Import into a file that does not exist yet builds it under a reserved name beside it, in
// one go (metadata written once, at the end), and gives it its name only when it is
// complete, so nobody ever sees half a file under that name. Import into an existing file
// changes it in place, each element written through as it comes.
//
// Export works through directory descriptors (openat, mkdirat) with O_NOFOLLOW and O_EXCL,
// and every name it writes is escaped into one plain file name, so a hostile file can
// neither climb out of the target folder nor write through a symbolic link planted there.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "common.h"
#include "names.h"
#include "sibling_file.h"

namespace stgtool {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The walks below report each failure (Fail, FailWith) and go on with the rest; this turns
// the report into the walk's "not everything went well".
bool Reported(int /*exit status*/) {
  return false;
}

std::string Sub(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// ---- import ----

class Importer {
 public:
  // `file` names the compound file in messages; `device`/`inode` identify the file being
  // written. `stop_on_file_error`: a failure of the compound file ends the import (a file
  // built in one go is unusable after one).
  Importer(std::string file, dev_t device, ino_t inode, bool stop_on_file_error)
      : file_(std::move(file)), device_(device), inode_(inode), stop_(stop_on_file_error) {}

  // Copies the folder open as `dir` (shown as `shown` in messages) into `storage`.
  bool Folder(int dir, const std::string& shown, IStorage* storage) {
    std::vector<Entry> entries;
    if (!ListFolder(dir, shown, &entries)) return false;
    bool ok = true;
    for (const Entry& entry : entries) {
      if (stopped_) return false;
      const std::string& name = entry.name;
      std::string where = Sub(shown, name);
      // The kind as the folder listing gives it; a stat only where the listing does not
      // say, or where the entry may be the compound file itself.
      unsigned char kind = entry.kind;
      if (kind == DT_UNKNOWN || entry.inode == inode_) {
        struct stat st;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          ok = Reported(FailWith(where, std::strerror(errno)));
          continue;
        }
        if (st.st_dev == device_ && st.st_ino == inode_) {
          // The compound file itself, inside the folder: reading it while it grows would
          // never end. (Named as the user named it: a new file is built under another name.)
          std::fprintf(stderr, "stgtool: %s: skipped: the file being written\n", file_.c_str());
          continue;
        }
        kind = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISREG(st.st_mode) ? DT_REG
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
      }
      bool is_dir = kind == DT_DIR;
      if (!is_dir && kind != DT_REG) {
        std::fprintf(stderr, "stgtool: %s: skipped: %s\n", where.c_str(),
                     kind == DT_LNK ? "symbolic link" : "not a regular file or folder");
        continue;
      }
      // File names carry element names in their escaped form; a name that does not parse
      // as one is taken literally.
      auto element = ParseName(name);
      if (!element) element = ToUtf16(name);
      if (!element) {
        ok = Reported(FailWith(where, "the file name is not UTF-8"));
        continue;
      }
      int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (is_dir ? O_DIRECTORY : 0);
      Fd fd(::openat(dir, name.c_str(), flags));
      if (fd.get() < 0) {
        ok = Reported(FailWith(where, std::strerror(errno)));
        continue;
      }
      if (is_dir) {
        Ref<IStorage> child;
        HRESULT hr = storage->CreateStorage(element->c_str(), kWrite, 0, 0, child.Out());
        if (hr == STG_E_FILEALREADYEXISTS)
          hr = storage->OpenStorage(element->c_str(), nullptr, kWrite, nullptr, 0, child.Out());
        if (FAILED(hr)) {
          ok = FileFailed(hr, where);
          continue;
        }
        if (!Folder(fd.get(), where, child.get())) ok = false;
      } else if (!Stream(fd.get(), where, storage, *element)) {
        ok = false;
      }
    }
    return ok;
  }

  // Whether the import ended early because the compound file failed.
  bool stopped() const { return stopped_; }

 private:
  struct Entry {
    std::string name;
    unsigned char kind;  // DT_REG, DT_DIR, ... (DT_UNKNOWN where the file system does not say)
    ino_t inode;
    bool operator<(const Entry& o) const { return name < o.name; }
  };

  bool ListFolder(int dir, const std::string& shown, std::vector<Entry>* names) {
    int copy = ::dup(dir);
    DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!d) {
      if (copy >= 0) ::close(copy);
      return Reported(FailWith(shown, std::strerror(errno)));
    }
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names->push_back(Entry{e->d_name, e->d_type, e->d_ino});
    }
    int error = errno;
    ::closedir(d);
    if (error != 0) return Reported(FailWith(shown, std::strerror(error)));
    std::sort(names->begin(), names->end());
    return true;
  }

  bool FileFailed(HRESULT hr, const std::string& where) {
    if (stop_) stopped_ = true;
    return Reported(Fail(file_, hr, where));
  }

  bool Stream(int fd, const std::string& where, IStorage* storage, const std::u16string& name) {
    Ref<IStream> stream;
    HRESULT hr = storage->CreateStream(name.c_str(), kWrite, 0, 0, stream.Out());
    if (hr == STG_E_FILEALREADYEXISTS) {
      // Replace a stream of that name, never a storage.
      std::uint32_t type = 0;
      hr = ElementType(storage, name, &type);
      if (SUCCEEDED(hr) && type != STGTY_STREAM)
        return Reported(FailWith(file_, where + ": a storage of that name exists"));
      if (SUCCEEDED(hr))
        hr = storage->CreateStream(name.c_str(), kWrite | STGM_CREATE, 0, 0, stream.Out());
    }
    if (FAILED(hr)) return FileFailed(hr, where);
    buffer_.resize(kCopyBuffer);
    for (;;) {
      ssize_t n = ::read(fd, buffer_.data(), buffer_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Reported(FailWith(where, std::strerror(errno)));
      }
      if (n == 0) return true;
      std::uint32_t written = 0;
      hr = stream->Write(buffer_.data(), static_cast<std::uint32_t>(n), &written);
      if (SUCCEEDED(hr) && written != static_cast<std::uint32_t>(n)) hr = STG_E_WRITEFAULT;
      if (FAILED(hr)) return FileFailed(hr, where);
    }
  }

  std::string file_;
  dev_t device_;
  ino_t inode_;
  bool stop_;
  bool stopped_ = false;
  std::vector<unsigned char> buffer_;
};

// ---- export ----

class Exporter {
 public:
  explicit Exporter(std::string file) : file_(std::move(file)) {}

  bool Storage(IStorage* storage, int dir, const std::string& shown,
               std::vector<std::u16string>* path) {
    std::vector<Stat> elements;
    HRESULT hr = ListElements(storage, &elements);
    if (FAILED(hr)) return Reported(Fail(file_, hr, JoinPath(*path)));
    bool ok = true;
    for (const Stat& e : elements) {
      path->push_back(e.Name());
      std::string name = EscapeFileName(path->back());
      std::string where = Sub(shown, name);
      if (e.type == STGTY_STORAGE) {
        Ref<IStorage> child;
        hr = storage->OpenStorage(e.pwcsName, nullptr, kReadChild, nullptr, 0, child.Out());
        if (FAILED(hr)) {
          ok = Reported(Fail(file_, hr, JoinPath(*path)));
        } else {
          Fd sub(MakeFolder(dir, name, where));
          if (sub.get() < 0 || !Storage(child.get(), sub.get(), where, path)) ok = false;
        }
      } else if (!Stream(storage, e.pwcsName, dir, name, where, *path)) {
        ok = false;
      }
      path->pop_back();
    }
    return ok;
  }

  // Creates (or opens, when it is a real folder already) the folder `name` in `dir`.
  static int MakeFolder(int dir, const std::string& name, const std::string& where) {
    if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
      FailWith(where, std::strerror(errno));
      return -1;
    }
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      FailWith(where, errno == ELOOP || errno == ENOTDIR ? "exists and is not a folder"
                                                         : std::strerror(errno));
    }
    return fd;
  }

 private:
  bool Stream(IStorage* storage, const char16_t* element, int dir, const std::string& name,
              const std::string& where, const std::vector<std::u16string>& path) {
    Ref<IStream> stream;
    HRESULT hr = storage->OpenStream(element, nullptr, kReadChild, 0, stream.Out());
    if (FAILED(hr)) return Reported(Fail(file_, hr, JoinPath(path)));
    Fd out(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.get() < 0) return Reported(FailWith(where, std::strerror(errno)));
    int write_error = 0;
    hr = CopyStreamOut(stream.get(), [&](const unsigned char* data, std::uint32_t size) {
      while (size > 0) {
        ssize_t n = ::write(out.get(), data, size);
        if (n < 0) {
          if (errno == EINTR) continue;
          write_error = errno;
          return false;
        }
        data += n;
        size -= static_cast<std::uint32_t>(n);
      }
      return true;
    });
    if (write_error != 0) return Reported(FailWith(where, std::strerror(write_error)));
    if (FAILED(hr)) return Reported(Fail(file_, hr, JoinPath(path)));
    if (::close(out.release()) != 0) return Reported(FailWith(where, std::strerror(errno)));
    return true;
  }

  std::string file_;
};

// Builds the new compound file `file` from the folder open as `folder`.
int ImportNew(const std::string& file, int folder, const std::string& dir) {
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
  std::u16string temp16;
  if (!FileName16(temp.path(), &temp16)) return Fail(file, STG_E_INVALIDNAME);
  bool ok = false;
  {
    Ref<IStorage> root;
    HRESULT hr =
        StgCreateDocfile(temp16.c_str(), kWrite | STGM_CREATE | STGM_SIMPLE, 0, root.Out());
    if (FAILED(hr)) return Fail(file, hr);
    Importer importer(file, self.st_dev, self.st_ino, true);
    ok = importer.Folder(folder, dir, root.get());
    if (importer.stopped()) return kExitFailure;  // reported; the file is unusable
    hr = root->Commit(STGC_DEFAULT);
    if (FAILED(hr)) return Fail(file, hr);
  }
  if (!temp.Install(file, false)) {
    int error = errno;
    return error == EEXIST ? Fail(file, STG_E_FILEALREADYEXISTS)
                           : FailWith(file, std::strerror(error));
  }
  return ok ? kExitOk : kExitFailure;
}

}  // namespace

int RunImport(const Args& args) {
  const std::string& file = args.positional[0];
  const std::string& dir = args.positional[1];
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return FailWith(dir, std::strerror(errno));
  std::u16string name;
  if (!FileName16(file, &name)) return Fail(file, STG_E_INVALIDNAME);
  Ref<IStorage> root;
  HRESULT hr = OpenRoot(file, true, &root);
  if (hr == STG_E_FILENOTFOUND) return ImportNew(file, folder.get(), dir);
  if (FAILED(hr)) return Fail(file, hr);
  struct stat self {};
  ::stat(file.c_str(), &self);
  bool ok = Importer(file, self.st_dev, self.st_ino, false).Folder(folder.get(), dir, root.get());
  hr = root->Commit(STGC_DEFAULT);
  if (FAILED(hr)) return Fail(file, hr);
  return ok ? kExitOk : kExitFailure;
}

int RunExport(const Args& args) {
  const std::string& file = args.positional[0];
  const std::string& dir = args.positional[1];
  Ref<IStorage> root;
  HRESULT hr = OpenRoot(file, false, &root);
  if (FAILED(hr)) return Fail(file, hr);
  Fd folder(Exporter::MakeFolder(AT_FDCWD, dir, dir));
  if (folder.get() < 0) return kExitFailure;
  std::vector<std::u16string> path;
  return Exporter(file).Storage(root.get(), folder.get(), dir, &path) ? kExitOk : kExitFailure;
}

}  // namespace stgtool
