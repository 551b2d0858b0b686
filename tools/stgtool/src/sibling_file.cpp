#include "sibling_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace stgtool {

std::string FolderOf(const std::string& file) {
  std::size_t slash = file.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}

SiblingFile::SiblingFile(const std::string& target, const char* tag, int* fd) {
  std::string path = FolderOf(target) + "/.stgtool-" + tag + "-XXXXXX";
  int made = ::mkstemp(path.data());
  if (made < 0) return;
  if (fd != nullptr) {
    *fd = made;
  } else {
    ::close(made);
  }
  path_ = std::move(path);
}

SiblingFile::~SiblingFile() {
  if (!path_.empty() && !installed_) {
    int saved = errno;  // a failure being reported may still read it
    ::unlink(path_.c_str());
    errno = saved;
  }
}

bool SiblingFile::Install(const std::string& to, bool replace) {
  const char* from = path_.c_str();
  if (replace) {
    if (::rename(from, to.c_str()) != 0) return false;
  } else if (::renameat2(AT_FDCWD, from, AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the no-replace rename: a hard link fails the same way when the
    // name is taken, and then the reserved name goes.
    if (::link(from, to.c_str()) != 0) return false;
    ::unlink(from);
  }
  installed_ = true;
  int dir = ::open(FolderOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace stgtool
