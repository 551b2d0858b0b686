// JSON strings for the tool's --json output.
#pragma once

#include <string>
#include <string_view>

namespace stgtool {

// A JSON string of the exact UTF-16 name: UTF-8, with control characters, '"' and '\'
// escaped; a lone surrogate (which UTF-8 cannot carry) as its \uXXXX escape.
std::string JsonString(std::u16string_view s);

// A JSON string of UTF-8 text, with control characters, '"' and '\' escaped.
std::string JsonString(std::string_view utf8);

}  // namespace stgtool
