// Which names the tool shows and takes for elements: the names stored in the file, or, in an
// installer package, the decoded stream names ("!Property" for a five-character CJK name).
//
// Decoded names are only shown where each still names one element (the stored name stands
// in elsewhere), and a path may be written with either: a stored name always reaches its
// element, and a name no element has reaches the one it is the shown name of.
#pragma once

#include <string>
#include <vector>

#include "args.h"
#include "common.h"

namespace stgtool {

enum class NameView { kStored, kInstaller };

// Checks the flags that choose a view (--msi-names, --raw-names): false, with the usage
// error reported and *status set, when both are given.
bool CheckNameViewFlags(const std::string& command, const Args& args, int* status);

// The view of the file whose root is `root`: --raw-names the stored names, --msi-names the
// installer names, and by default the installer names when the root's class is an installer
// package's.
NameView ChooseNameView(IStorage* root, const Args& args = Args());

// The names to show for the elements of one storage, index by index.
std::vector<std::u16string> ShownNames(const std::vector<Stat>& elements, NameView view);

// Turns the names of `path` (parsed by ParsePathArgument) that are shown names in `view`
// into stored names, storage by storage from `root`; a stored name is taken as it is. The
// first name that reaches no element, and those after it, are left as given: the command
// then reports the path as missing. Then checks that no name is longer than an element
// name may be: if one is, reports the usage error of `command`, sets *status and returns
// false.
bool ResolvePath(const std::string& command, IStorage* root, NameView view, PathArg* path,
                 int* status);

}  // namespace stgtool
