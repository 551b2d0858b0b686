// How messages show texts that came from outside: names and paths as the user gave them,
// file names read from a folder, fields of a metadata file.
//
// Such a text is shown as it is, unless it holds a control character: a line feed would
// split the one-line message, an escape would reach the terminal and reprogram it. Then
// it is written as a shell reads it back, 'a'$'\n''b' (the form coreutils uses), so the
// message stays one line and names exactly what was given.
#pragma once

#include <string>
#include <string_view>

namespace stgtool {

// 'text', or the shell's form when `text` holds a control character.
std::string Quoted(std::string_view text);
// `name` as it is, or the shell's form when it holds a control character.
std::string ShownFile(std::string_view name);

}  // namespace stgtool
