// Folders on disk, handled through descriptors so that nothing follows a symbolic link: a
// descriptor that closes itself, listing a folder, and removing a whole tree.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace stgtool {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

struct FolderEntry {
  std::string name;
  unsigned char kind;  // DT_REG, DT_DIR, ... (DT_UNKNOWN where the file system does not say)
  ino_t inode;
  bool operator<(const FolderEntry& o) const { return name < o.name; }
};

// The entries of the folder open as `dir`, but "." and "..", sorted by name. False with
// errno set when it cannot be read.
bool ListFolder(int dir, std::vector<FolderEntry>* out);

// Removes `name` in the folder `dir` and, when it is a folder, everything in it. Symbolic
// links are removed, never followed. False with errno set on the first failure (the rest
// may stay).
bool RemoveTree(int dir, const std::string& name);

// "dir/name", without doubling a '/'.
std::string Sub(const std::string& dir, const std::string& name);

}  // namespace stgtool
