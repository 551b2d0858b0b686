/*
 * Converts element facts to tab-separated lines and back. MetadataHeader and MetadataLine each
 * return a piece of text that the caller puts together, header first; ParseMetadata takes the
 * whole text and fills a map keyed by name path. Writer and reader share kHeader and the field
 * order, so a change to the line layout has to be made in both.
 */
#include "metadata.h"

#include <cinttypes>
#include <cstdio>

#include "common.h"
#include "names.h"

namespace stgtool {
namespace {

constexpr char kHeader[] = "stgtool metadata 1";

// Takes bare digits only: a sign, a blank or a prefix is refused. Twenty characters are enough for
// UINT64_MAX in decimal. *out is written only on success.
bool ParseNumber(const std::string& text, int base, std::uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : 99;
    // The limit is tested before multiplying, so v cannot wrap. In base 10 with v =
    // 1844674407370955161, digit 5 still passes and gives UINT64_MAX, while 6 lowers the quotient
    // to 1844674407370955160 and fails. The 99 of a non-digit fails in either base used here.
    if (d >= base || v > (UINT64_MAX - static_cast<unsigned>(d)) / static_cast<unsigned>(base))
      return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  *out = v;
  return true;
}

FILETIME FromTicks(std::uint64_t ticks) {
  FILETIME t;
  t.dwLowDateTime = static_cast<std::uint32_t>(ticks);
  t.dwHighDateTime = static_cast<std::uint32_t>(ticks >> 32);
  return t;
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

}  // namespace

std::string MetadataHeader() {
  return std::string(kHeader) + "\n";
}

std::string MetadataLine(const std::vector<std::u16string>& path, const STATSTG& s) {
  char facts[160];
  std::snprintf(facts, sizeof facts, "\t%s\t%s\t0x%08" PRIX32 "\t%" PRIu64 "\t%" PRIu64 "\n",
                s.type == STGTY_STORAGE ? "storage" : "stream", GuidText(s.clsid).c_str(),
                s.grfStateBits, Ticks(s.ctime), Ticks(s.mtime));
  return JoinPath(path) + facts;
}

// Entries read before a bad line stay in *out, so a caller should drop the map on false. A path
// listed twice keeps the facts of its later line.
bool ParseMetadata(const std::string& text, Metadata* out, std::string* error) {
  std::size_t start = 0;
  int number = 0;
  bool header = false;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // For a last line without a break, end is text.size(), so start passes the size and the loop
    // stops.
    start = end + 1;
    ++number;
    auto fail = [&](const std::string& what) {
      *error = "line " + std::to_string(number) + ": " + what;
      return false;
    };
    if (!header) {
      if (line != kHeader) return fail("not a stgtool metadata file");
      header = true;
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = SplitTabs(line);
    // A tab inside a name cannot add a field, since EscapeName writes it as \x09. Empty fields
    // count.
    if (f.size() != 6) return fail("not six fields separated by tabs");
    auto path = ParsePath(f[0]);
    if (!path) return fail("bad escape in path " + Quoted(f[0]));
    ElementFacts facts;
    if (f[1] != "storage" && f[1] != "stream") return fail("unknown kind " + Quoted(f[1]));
    facts.storage = f[1] == "storage";
    std::uint64_t bits = 0, ctime = 0, mtime = 0;
    if (!ParseClsid(f[2], &facts.clsid)) return fail("bad CLSID " + Quoted(f[2]));
    // Exactly ten characters leave eight hexadecimal digits, so the value fits the 32-bit cast
    // below.
    if (f[3].size() != 10 || f[3].compare(0, 2, "0x") != 0 ||
        !ParseNumber(f[3].substr(2), 16, &bits))
      return fail("bad state bits " + Quoted(f[3]));
    if (!ParseNumber(f[4], 10, &ctime) || !ParseNumber(f[5], 10, &mtime)) return fail("bad time");
    facts.state_bits = static_cast<std::uint32_t>(bits);
    facts.ctime = FromTicks(ctime);
    facts.mtime = FromTicks(mtime);
    (*out)[std::move(*path)] = facts;
  }
  if (!header) {
    *error = "empty";
    return false;
  }
  return true;
}

}  // namespace stgtool
