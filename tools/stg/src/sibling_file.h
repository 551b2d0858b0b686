// New files that take another file's name only when they are complete: a copy (compact) or
// a new file (import) is written under a reserved name in the same folder, so the final
// rename stays on one file system and cannot clash with another run.
#pragma once

#include <string>

namespace stg {

// The folder that holds `file` ("." for a bare name).
std::string FolderOf(const std::string& file);

// Creates a new empty file beside `target`, named after `tag`, readable and writable by its
// owner only, and returns its path; "" when it cannot (errno says why). *fd receives the
// open descriptor when fd is not null; otherwise it is closed.
std::string ReserveSibling(const std::string& target, const char* tag, int* fd);

// Gives `from` the name `to` in one rename and makes the rename durable. With `replace`
// false it fails (errno EEXIST) when `to` exists, whatever it is, even a dangling link.
// False with errno set on failure; `from` is then left where it was.
bool InstallFile(const std::string& from, const std::string& to, bool replace);

}  // namespace stg
