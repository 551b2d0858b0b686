#include "file_facts.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace stgtool {
namespace {

bool Failed(std::string* what, const std::string& fact) {
  *what = fact + ": " + std::strerror(errno);
  return false;
}

// The attribute `name` of the file open as `fd` into *value; false with errno set.
bool ReadAttribute(int fd, const char* name, std::vector<char>* value) {
  for (;;) {
    ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return false;
    value->resize(static_cast<std::size_t>(size));
    size = ::fgetxattr(fd, name, value->data(), value->size());
    if (size >= 0) {
      value->resize(static_cast<std::size_t>(size));
      return true;
    }
    if (errno != ERANGE) return false;  // ERANGE: it grew meanwhile; ask again
  }
}

// The names of the extended attributes of the file open as `fd`, each ending in '\0'.
bool ListAttributes(int fd, std::vector<char>* names) {
  for (;;) {
    ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? (names->clear(), true) : false;
    names->resize(static_cast<std::size_t>(size));
    size = ::flistxattr(fd, names->data(), names->size());
    if (size >= 0) {
      names->resize(static_cast<std::size_t>(size));
      return true;
    }
    if (errno != ERANGE) return false;
  }
}

}  // namespace

bool CopyFileFacts(int from, int to, std::string* what) {
  struct stat st {};
  if (::fstat(from, &st) != 0) return Failed(what, "the file's facts");
  // The owner first: changing it clears the set-user-ID and set-group-ID bits, which the
  // permissions below give back.
  struct stat now {};
  if (::fstat(to, &now) != 0) return Failed(what, "the copy's facts");
  if ((now.st_uid != st.st_uid || now.st_gid != st.st_gid) &&
      ::fchown(to, st.st_uid, st.st_gid) != 0)
    return Failed(what, "the owner");
  std::vector<char> names;
  if (!ListAttributes(from, &names)) return Failed(what, "the extended attributes");
  std::vector<char> value, there;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
    const char* name = names.data() + at;
    if (!ReadAttribute(from, name, &value)) return Failed(what, std::string("attribute ") + name);
    // One the copy has already, as it is (a security label given by the folder), stays.
    if (ReadAttribute(to, name, &there) && there == value) continue;
    if (::fsetxattr(to, name, value.data(), value.size(), 0) != 0)
      return Failed(what, std::string("attribute ") + name);
  }
  // And none that the file has not (an access control list the folder gives new files).
  std::vector<char> extra;
  if (!ListAttributes(to, &extra)) return Failed(what, "the copy's extended attributes");
  for (std::size_t at = 0; at < extra.size(); at += std::strlen(extra.data() + at) + 1) {
    const char* name = extra.data() + at;
    if (!ReadAttribute(from, name, &value) && ::fremovexattr(to, name) != 0)
      return Failed(what, std::string("attribute ") + name);
  }
  // Last: an access control list set above moved the group bits with it.
  if (::fchmod(to, st.st_mode & 07777) != 0) return Failed(what, "the permissions");
  return true;
}

}  // namespace stgtool
