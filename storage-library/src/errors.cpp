// The library's exception, the two status checks, and the helpers they use.
#include "storage-library/errors.h"

#include <array>
#include <optional>

#include "compound-file/storage.h"
#include "platform/message.h"
#include "platform/text.h"

namespace {

// The formatter's argument table: at most this many strings. One more entry stays null and
// marks the table's end, so an insert above the given count reads nothing.
constexpr std::size_t kMaxSubstitutions = 50;

// Whatever the system text for a code says, "STG: " comes first.
constexpr const char* kPrefix = "STG: ";

}  // namespace

void RaiseStgError(const std::string& message, HRESULT code) {
  throw EVNStgException(message, code);
}

void StgCheck(HRESULT code, const std::string& name) {
  if (code == 0) return;
  const std::string text = SystemMessage(code);
  const std::string quoted = "\"" + name + "\"";
  RaiseStgError(kPrefix + FormatStrPos(text, {quoted}), code);
}

void StgCheckCode(HRESULT code) {
  if (code == 0) return;
  RaiseStgError(kPrefix + SystemMessage(code), code);
}

std::u16string CheckElementName(const std::string& name) {
  std::optional<std::u16string> wide = NarrowToWideName(name);
  // Never a neighbour's name in its place: a text that is no exact name is refused.
  if (!wide) StgCheck(STG_E_INVALIDNAME, name);
  if (wide->size() > STG_MAX_NAME_LENGTH) {
    throw EVNStgException("STG: Name greater than " + std::to_string(STG_MAX_NAME_LENGTH) +
                              " characters - \"" + name + "\"",
                          0);
  }
  return std::move(*wide);
}

std::u16string CheckNewElementName(const std::string& name) {
  std::u16string wide = CheckElementName(name);
  const std::size_t at = wide.find_first_of(u"\\/:!");
  if (at != std::u16string::npos) {
    throw EVNStgException(std::string("STG: Character '") + static_cast<char>(wide[at]) +
                              "' not allowed in a new name - \"" + name + "\"",
                          STG_E_INVALIDNAME);
  }
  return wide;
}

std::string FormatStrPos(const std::string& format, const std::vector<std::string>& strings) {
  if (format.empty()) return "Exception";
  if (strings.size() > kMaxSubstitutions) {
    throw Exception("FormatStrPos: Too many substitution strings");
  }
  std::array<DWORD_PTR, kMaxSubstitutions + 1> table{};
  for (std::size_t k = 0; k < strings.size(); ++k) {
    table[k] = reinterpret_cast<DWORD_PTR>(strings[k].c_str());
  }
  char* output = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY,
      format.c_str(), 0, 0, reinterpret_cast<char*>(&output), 256, table.data());
  std::string result;
  if (length != 0 && output != nullptr) result = output;
  if (length != 0) LocalFree(output);
  return result;
}

std::string SystemMessage(HRESULT code) {
  char buffer[256];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr,
                                static_cast<DWORD>(code), 0, buffer, sizeof buffer, nullptr);
  // A line break and a full stop at the end would stand in the middle of "STG: ..." texts.
  while (length > 0) {
    const unsigned char last = static_cast<unsigned char>(buffer[length - 1]);
    if (last > 32 && last != '.') break;
    --length;
  }
  return std::string(buffer, length);
}

int ScanForChar(const std::string& text, int start, char byte) {
  if (start < 1) return 0;
  const auto length = static_cast<std::size_t>(text.size());
  auto i = static_cast<std::size_t>(start);
  while (i <= length) {
    const char c = text[i - 1];
    if (IsDBCSLeadByte(static_cast<unsigned char>(c))) {
      i += 2;  // the trail byte may look like any ASCII byte, the backslash included
    } else if (c == byte) {
      return static_cast<int>(i);
    } else {
      ++i;
    }
  }
  return 0;
}
