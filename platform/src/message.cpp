// FormatMessageA and LocalFree over our own message table.
#include "platform/message.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "system_messages.h"

namespace {

constexpr DWORD kFromSystem = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY;
constexpr DWORD kFromString =
    FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY;

// Number of entries before the first null; the array's end as far as inserts are concerned.
std::size_t ArgumentCount(const DWORD_PTR* arguments) {
  // A null array counts as empty, so every insert in the text then stays as written.
  std::size_t n = 0;
  if (arguments != nullptr) {
    while (arguments[n] != 0) ++n;
  }
  return n;
}

// Builds the result in one pass from left to right. Inserted text is not scanned again, so an
// argument that itself holds "%1" comes out unchanged.
std::string Format(const char* format, const DWORD_PTR* arguments) {
  const std::size_t count = ArgumentCount(arguments);
  std::string out;
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    if (p[1] == '%') {
      out += '%';
      p += 2;
      continue;
    }
    // Here '%' stands before something that is no insert, or before the terminator. Moving on by
    // one lets the loop test that next character itself, so a trailing '%' cannot carry p past the
    // end.
    if (p[1] < '1' || p[1] > '9') {
      out += *p++;
      continue;
    }
    // Up to two digits, as the system formatter reads them.
    const char* digits = p + 1;
    std::size_t k = static_cast<std::size_t>(digits[0] - '0');
    std::size_t len = 1;
    if (digits[1] >= '0' && digits[1] <= '9') {
      k = k * 10 + static_cast<std::size_t>(digits[1] - '0');
      len = 2;
    }
    // The first digit is 1 to 9, so k is at least 1 and k - 1 cannot wrap. With two arguments "%2"
    // gives the second, while "%3" and "%12" are copied as they stand.
    if (k <= count) {
      out += reinterpret_cast<const char*>(arguments[k - 1]);
    } else {
      out.append(p, len + 1);
    }
    p += len + 1;
  }
  return out;
}

}  // namespace

DWORD FormatMessageA(DWORD flags, const void* source, DWORD message_id, DWORD language_id,
                     char* buffer, DWORD size, const DWORD_PTR* arguments) {
  (void)language_id;  // one language only
  // The flags must match one of the two sets exactly; any other combination returns 0.
  if (flags == kFromSystem) {
    if (buffer == nullptr || size == 0) return 0;
    buffer[0] = '\0';
    const char* text = platform_detail::SystemText(static_cast<HRESULT>(message_id));
    if (text == nullptr) return 0;
    // Without insertion values (the usual call) inserts stay as they stand.
    const std::string out = Format(text, arguments);
    // `size` includes the terminator: 10 characters need 11. A text that does not fit leaves the
    // empty string set above.
    if (out.size() + 1 > size) return 0;
    std::memcpy(buffer, out.c_str(), out.size() + 1);
    return static_cast<DWORD>(out.size());
  }
  if (flags == kFromString) {
    if (buffer == nullptr) return 0;
    // In this mode `buffer` is really the address of a pointer, which receives the new block.
    char** result = reinterpret_cast<char**>(buffer);
    *result = nullptr;
    if (source == nullptr) return 0;
    const std::string out = Format(static_cast<const char*>(source), arguments);
    if (out.empty()) return 0;
    // `size` is a minimum here: 5 characters with size 64 allocate 64 bytes, with size 0 they
    // allocate 6.
    const std::size_t capacity = out.size() + 1 > size ? out.size() + 1 : size;
    char* block = static_cast<char*>(std::malloc(capacity));
    if (block == nullptr) return 0;
    std::memcpy(block, out.c_str(), out.size() + 1);
    *result = block;
    return static_cast<DWORD>(out.size());
  }
  return 0;
}

// Releases the malloc block that FormatMessageA hands to its caller.
HLOCAL LocalFree(HLOCAL block) {
  std::free(block);
  return nullptr;
}
