// New files that take another file's name only when they are complete: a copy (compact) or
// a new file (import) is written under a reserved name in the same folder, so the final
// rename stays on one file system and cannot clash with another run.
#pragma once

#include <string>

namespace stgtool {

// The folder that holds `file` ("." for a bare name).
std::string FolderOf(const std::string& file);

// A new empty file beside a target, readable and writable by its owner only, removed again
// when this object goes unless Install gave it the target's name.
class SiblingFile {
 public:
  // Reserves the file, named after `tag`; path() is empty when it cannot (errno says why).
  // *fd receives the open descriptor when fd is not null; otherwise it is closed.
  SiblingFile(const std::string& target, const char* tag, int* fd);
  ~SiblingFile();
  SiblingFile(const SiblingFile&) = delete;
  SiblingFile& operator=(const SiblingFile&) = delete;

  const std::string& path() const { return path_; }

  // Gives the file the name `to` in one rename and makes the rename durable. With `replace`
  // false it fails (errno EEXIST) when `to` exists, whatever it is, even a dangling link.
  // False with errno set on failure; the file then stays reserved (and goes with this).
  bool Install(const std::string& to, bool replace);

 private:
  std::string path_;
  bool installed_ = false;
};

}  // namespace stgtool
