// Element names between UTF-16 (the file's) and text (arguments, output, file names).
//
// A name can hold any UTF-16 code unit, so the text form escapes what a terminal, a path or
// a file name cannot carry: code units below 0x20, '\' and '/' are written \xHH; a lone
// surrogate is written \uHHHH; the empty name is written \x00 (a name can never hold U+0000,
// since the API's names end at it, so that form is free). EscapeName and ParseName are exact
// inverses for every name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stgtool {

// UTF-16 to UTF-8 with the escapes above.
std::string EscapeName(std::u16string_view name);

// As EscapeName, and also '.' and '..' (which a directory would take as itself or its parent)
// become \x2E and \x2E\x2E, and .stgtool-metadata (the name of export's metadata file)
// \x2Estgtool-metadata: the result is always safe as one file name of its own.
std::string EscapeFileName(std::u16string_view name);

// Inverse of EscapeName: UTF-8 text with \xHH and \uHHHH escapes to UTF-16. Returns nothing
// for invalid UTF-8 or a malformed escape.
std::optional<std::u16string> ParseName(std::string_view text);

// Splits a path of escaped names separated by '/'. Leading, trailing and repeated '/' are
// ignored; "" and "/" are the root (no names). Returns nothing when a name does not parse.
// `texts` (when given) receives each name as written.
std::optional<std::vector<std::u16string>> ParsePath(std::string_view text,
                                                     std::vector<std::string>* texts = nullptr);

// A path argument: its names, and each name as the user wrote it (for messages).
struct PathArg {
  std::string text;  // the whole argument
  std::vector<std::u16string> names;
  std::vector<std::string> texts;
  // The first `count` names as written, joined by '/'.
  std::string Prefix(std::size_t count) const;
};

// Why a name in a path can name no element: "" when it can, else e.g. "longer than 31
// characters".
std::string NameProblem(const std::u16string& name);
// Why a name typed by a person cannot become a new element's name: "" when it can. Beyond
// NameProblem, the format keeps '\', '/', ':' and '!' out of new names ("holds ':', which a
// new name may not"). Names that files already hold may have them: those are copied, opened,
// replaced, renamed and destroyed like any other.
std::string NewNameProblem(const std::u16string& name);

// Joins names into a path for messages: "A/B" ("/" for the root).
std::string JoinPath(const std::vector<std::u16string>& names);

// Plain UTF-8 <-> UTF-16 without escapes (file names on disk, JSON). A lone surrogate becomes
// U+FFFD in ToUtf8; invalid UTF-8 gives nothing in ToUtf16.
std::string ToUtf8(std::u16string_view text);
std::optional<std::u16string> ToUtf16(std::string_view text);

}  // namespace stgtool
