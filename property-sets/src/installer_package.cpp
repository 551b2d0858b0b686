/*
 * Recognises installer classes and turns the compressed element names of such packages into
 * readable ones. Each stored UTF-16 unit in a reserved range stands for one or two characters of a
 * 64-character alphabet, or for a leading mark, and other units pass through unchanged. The
 * display list uses the decoded form only where a lookup by that name could not also match another
 * name.
 */
#include "property-sets/installer_package.h"

#include <algorithm>
#include <cstddef>

#include "compound-file/storage.h"

namespace propset {
namespace {

// Installer databases, patches and transforms.
constexpr GUID kInstallerClasses[] = {
    {0x000C1084, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}},
    {0x000C1086, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}},
    {0x000C1082, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}},
};

// The 64 characters a compressed name is made of, by their 6-bit value.
constexpr char16_t kAlphabet[] =
    u"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz._";

constexpr char16_t kPairFirst = 0x3800;    // U+3800..U+47FF: two characters
constexpr char16_t kSingleFirst = 0x4800;  // U+4800..U+483F: one character
// Directly follows the 64 single-character codes, so IsEncoded can cover all three kinds with one
// range test.
constexpr char16_t kTableMark = 0x4840;

bool IsEncoded(char16_t c) {
  return c >= kPairFirst && c <= kTableMark;
}

}  // namespace

bool IsInstallerClass(const GUID& clsid) {
  for (const GUID& g : kInstallerClasses)
    if (g == clsid) return true;
  return false;
}

bool IsEncodedInstallerName(std::u16string_view stored) {
  return std::any_of(stored.begin(), stored.end(), IsEncoded);
}

std::u16string DecodeInstallerName(std::u16string_view stored) {
  std::u16string out;
  out.reserve(2 * stored.size());
  for (char16_t c : stored) {
    if (c >= kPairFirst && c < kSingleFirst) {
      // The low six bits hold the first character: U+3ACA gives v = 714 = 11 * 64 + 10, which is
      // "AB".
      const unsigned v = c - kPairFirst;
      out += kAlphabet[v & 0x3F];
      out += kAlphabet[(v >> 6) & 0x3F];
    } else if (c >= kSingleFirst && c < kTableMark) {
      out += kAlphabet[c - kSingleFirst];
    } else if (c == kTableMark) {
      out += u'!';
    } else {
      out += c;
    }
  }
  return out;
}

// The result keeps the order and size of `stored`. For {U+3ACA, "AB"} the decoded "AB" meets the
// stored "AB", so the first name stays in its stored form.
std::vector<std::u16string> InstallerDisplayNames(const std::vector<std::u16string>& stored) {
  std::vector<std::u16string> shown(stored);
  // Every name a lookup could meet: each stored name, and each decoded name that differs
  // from its stored one. Sorted by the lookup's comparison, equal names fall into runs.
  struct Candidate {
    std::u16string_view name;
    std::size_t element;
    bool decoded;
  };
  // Sized up front and not resized later: the candidates hold views into these strings.
  std::vector<std::u16string> decoded(stored.size());
  std::vector<Candidate> all;
  all.reserve(2 * stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    all.push_back({stored[i], i, false});
    if (IsEncodedInstallerName(stored[i])) {
      decoded[i] = DecodeInstallerName(stored[i]);
      all.push_back({decoded[i], i, true});
    }
  }
  std::sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
    return StgCompareElementNames(a.name, b.name) < 0;
  });
  std::vector<bool> ambiguous(stored.size(), false);
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = start + 1;
    while (end < all.size() && StgCompareElementNames(all[start].name, all[end].name) == 0) ++end;
    if (end - start > 1)
      for (std::size_t k = start; k < end; ++k)
        if (all[k].decoded) ambiguous[all[k].element] = true;
    start = end;
  }
  // Moving the strings out ends the views in `all`, so this comes after the runs are scanned. An
  // empty entry marks a name that was not encoded.
  for (std::size_t i = 0; i < stored.size(); ++i)
    if (!decoded[i].empty() && !ambiguous[i]) shown[i] = std::move(decoded[i]);
  return shown;
}

}  // namespace propset
