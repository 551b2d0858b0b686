/*
 * Lists and deletes folders through open descriptors: RemoveTree opens each folder relative to its
 * parent's descriptor, reads it whole with ListFolder, and empties it before removing it.
 */
#include "folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace stgtool {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

bool ListFolder(int dir, std::vector<FolderEntry>* out) {
  // closedir closes the descriptor given to fdopendir, so a duplicate keeps `dir` open for the
  // caller.
  int copy = ::dup(dir);
  DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
  if (!d) {
    if (copy >= 0) ::close(copy);
    return false;
  }
  ::rewinddir(d);  // the copy shares the position of `dir`
  // readdir returns null at the end and on an error alike; only errno tells which.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    // With ".." listed, RemoveTree would climb into the parent.
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      out->push_back(FolderEntry{e->d_name, e->d_type, e->d_ino});
  }
  int error = errno;
  ::closedir(d);
  std::sort(out->begin(), out->end());
  errno = error;
  return error == 0;
}

bool RemoveTree(int dir, const std::string& name) {
  Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (sub.get() < 0) {
    if (errno != ENOTDIR && errno != ELOOP) return false;
    return ::unlinkat(dir, name.c_str(), 0) == 0;  // a file or a link: the entry itself
  }
  std::vector<FolderEntry> entries;
  if (!ListFolder(sub.get(), &entries)) return false;
  for (const FolderEntry& e : entries) {
    // An entry of unknown type is settled by RemoveTree's own open.
    if (e.kind == DT_DIR || e.kind == DT_UNKNOWN) {
      if (!RemoveTree(sub.get(), e.name)) return false;
    } else if (::unlinkat(sub.get(), e.name.c_str(), 0) != 0) {
      return false;
    }
  }
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
}

std::string Sub(const std::string& dir, const std::string& name) {
  // "a" and "b" give "a/b", "/" and "b" give "/b", an empty `dir` gives "b".
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace stgtool
