// Whether bytes may go to a terminal as they are.
#pragma once

#include <cstddef>

namespace stgtool {

// False when `data` holds a zero byte or a control character other than tab, line feed,
// carriage return, form feed, vertical tab and backspace (escape included: it starts the
// sequences that reprogram a terminal). Such content is binary; text in any 8-bit or
// multibyte encoding passes.
bool IsTerminalText(const unsigned char* data, std::size_t size);

}  // namespace stgtool
