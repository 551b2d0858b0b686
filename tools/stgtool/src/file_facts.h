// What a file on disk is besides its bytes: its owner, its permissions and its extended
// attributes (access control lists among them). A command that puts a new file in place of
// an old one (compact, new --force) gives the new one all of these first, or leaves the old
// file where it is.
#pragma once

#include <string>

namespace stgtool {

// Gives the file open as `to` the owner, group, permissions and extended attributes of the
// file open as `from`. False when one of them cannot be given, with *what saying which and
// why ("the owner: Operation not permitted"); `to` may then have some of them.
bool CopyFileFacts(int from, int to, std::string* what);

}  // namespace stgtool
