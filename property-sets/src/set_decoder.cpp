// The structure of a property-set stream: its header, the list of sections, each section's
// list of properties, its code page and its dictionary. The values themselves are decoded
// by value_decoder.cpp.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "byte_cursor.h"
#include "code_page.h"
#include "format.h"
#include "property-sets/property_set.h"
#include "value_decoder.h"
#include "well_known.h"

namespace propset {
namespace {

namespace f = format;

// What a decode may take: a fixed allowance and a multiple of the stream's size, enough for
// every real set (a value object per element of a packed vector included).
constexpr std::size_t kBudgetBase = 1u << 20;
constexpr std::size_t kBudgetPerByte = 16;

struct Entry {
  std::uint32_t id;
  std::uint32_t offset;  // from the start of the section
};

// The code page a section states in its property 1, or 0 when there is none; nullopt when
// the property is there but holds no code page.
std::optional<std::uint16_t> CodePageOf(std::span<const std::uint8_t> section,
                                        const std::vector<Entry>& entries, Budget* budget) {
  for (const Entry& e : entries) {
    if (e.id != f::kCodePageId) continue;
    CodePageConverter none(0);
    ValueContext context{&none, &none, budget, false};
    std::size_t end = 0;
    Value v = DecodeValue(section, e.offset, e.offset, context, &end);
    if (v.status != Status::kOk) return std::nullopt;
    // Stored as a signed 16-bit integer: 65001 reads as -535.
    if (v.kind == Kind::kSigned && v.integer >= -32768 && v.integer <= 65535)
      return static_cast<std::uint16_t>(v.integer);
    if (v.kind == Kind::kUnsigned && v.unsigned_integer <= 65535)
      return static_cast<std::uint16_t>(v.unsigned_integer);
    return std::nullopt;
  }
  return std::uint16_t{0};
}

// One try at the dictionary's entries, with or without each entry padded to 4. Returns the
// status and whether every name ended in its terminating zero.
Status DictionaryEntries(ByteCursor in, std::uint32_t count, bool padded,
                         const CodePageConverter& converter, Budget* budget,
                         std::map<std::uint32_t, std::string>* out, bool* terminated) {
  Status status = Status::kOk;
  *terminated = true;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::size_t start = in.pos();
    std::uint32_t id = in.U32();
    std::uint64_t length = in.U32();
    auto name = in.Take(length * converter.unit());
    if (!in.ok()) return Status::kTruncated;
    if (padded) in.AlignFrom(start);
    if (!name.empty()) {
      for (std::size_t k = name.size() - converter.unit(); k < name.size(); ++k)
        if (name[k] != 0) *terminated = false;
    }
    if (!budget->Spend(64 + name.size() * 4)) return Status::kTooLarge;
    if (!converter.valid()) return Status::kBadCodePage;
    auto text = converter.ToUtf8(name);
    if (!text) {
      status = Status::kUnconvertible;
      continue;
    }
    out->emplace(id, std::move(*text));
  }
  return status;
}

// The dictionary at `offset` in the section: a count, then entries of id, length and name.
// Names under code page 1200 are padded to 4, others are not; writers that do otherwise are
// read as well.
Status DecodeDictionary(std::span<const std::uint8_t> section, std::uint32_t offset,
                        std::uint16_t code_page, const CodePageConverter& converter, Budget* budget,
                        std::map<std::uint32_t, std::string>* out) {
  ByteCursor in(section, offset);
  std::uint32_t count = in.U32();
  if (!in.ok()) return offset >= section.size() ? Status::kBadOffset : Status::kTruncated;
  if (count > in.remaining() / 8) return Status::kBadCount;
  bool rule = code_page == f::kCodePageUtf16;
  std::size_t left = budget->left();
  bool terminated = false;
  Status first = DictionaryEntries(in, count, rule, converter, budget, out, &terminated);
  if (first == Status::kOk && terminated) return first;
  std::map<std::uint32_t, std::string> other;
  std::size_t first_left = budget->left();
  budget->Restore(left);
  Status second = DictionaryEntries(in, count, !rule, converter, budget, &other, &terminated);
  if (second == Status::kOk && terminated) {
    *out = std::move(other);
    return second;
  }
  budget->Restore(first_left);
  return first;
}

Section DecodeSection(std::span<const std::uint8_t> stream, const GUID& fmtid, std::uint32_t offset,
                      Flavor flavor, Budget* budget) {
  Section s;
  s.fmtid = fmtid;
  s.offset = offset;
  if (offset > stream.size() || stream.size() - offset < f::kSectionHeaderSize) {
    s.status = Status::kBadOffset;
    return s;
  }
  ByteCursor header(stream, offset);
  std::uint32_t size = header.U32();
  std::uint32_t count = header.U32();
  std::size_t available = stream.size() - offset;
  std::size_t bound = size;
  if (size > available || size < f::kSectionHeaderSize) {
    s.status = Status::kTruncated;
    bound = available;
  }
  auto section = stream.subspan(offset, bound);
  std::size_t fit = (bound - f::kSectionHeaderSize) / f::kPropertyEntrySize;
  if (count > fit) {
    if (s.status == Status::kOk) s.status = Status::kBadCount;
    count = static_cast<std::uint32_t>(fit);
  }
  if (!budget->Spend(std::size_t{count} * (sizeof(Entry) + sizeof(Property)))) {
    s.status = Status::kTooLarge;
    return s;
  }
  std::vector<Entry> entries(count);
  ByteCursor list(section, f::kSectionHeaderSize);
  for (Entry& e : entries) {
    e.id = list.U32();
    e.offset = list.U32();
  }

  // A value of unknown type runs up to the next value, or to the end of the section.
  std::vector<std::uint32_t> starts;
  starts.reserve(entries.size());
  for (const Entry& e : entries) starts.push_back(e.offset);
  std::sort(starts.begin(), starts.end());
  auto unknown_end = [&](std::uint32_t at) -> std::size_t {
    auto next = std::upper_bound(starts.begin(), starts.end(), at);
    return next == starts.end() ? section.size() : *next;
  };

  std::optional<std::uint16_t> code_page = CodePageOf(section, entries, budget);
  s.code_page = code_page.value_or(0);
  // A code page property that holds no code page leaves strings unreadable (kBadCodePage).
  CodePageConverter narrow(code_page ? (*code_page ? *code_page : f::kDefaultCodePage) : 0);
  CodePageConverter wide(f::kCodePageUtf16);

  for (const Entry& e : entries) {
    if (e.id != f::kDictionaryId) continue;
    s.dictionary_status =
        DecodeDictionary(section, e.offset, s.code_page, narrow, budget, &s.dictionary);
    break;
  }

  s.properties.reserve(entries.size());
  for (const Entry& e : entries) {
    if (e.id == f::kDictionaryId) continue;
    Property p;
    p.id = e.id;
    // A damaged list can hold an offset near 4 GiB: the sum must not wrap round to a place
    // before the section (the value is reported as a bad offset then; its place pins at the
    // end of what an offset can say).
    p.offset = e.offset > UINT32_MAX - offset ? UINT32_MAX : offset + e.offset;
    auto named = s.dictionary.find(e.id);
    p.name = named != s.dictionary.end() ? named->second : WellKnownName(fmtid, e.id, flavor);
    if (e.offset > section.size() || section.size() - e.offset < 4) {
      p.value.status = Status::kBadOffset;
    } else {
      ValueContext context{&narrow, &wide, budget,
                           fmtid == f::kSummaryInformation && e.id == f::kEditTimeId};
      std::size_t end = 0;
      p.value = DecodeValue(section, e.offset, unknown_end(e.offset), context, &end);
      p.size = static_cast<std::uint32_t>(end - e.offset);
    }
    if (e.id == f::kCodePageId && code_page && p.value.kind == Kind::kSigned) {
      // Stored as a signed 16-bit integer, but a code page: 65001, not -535.
      p.value.kind = Kind::kUnsigned;
      p.value.unsigned_integer = *code_page;
    }
    if (e.id == f::kLocaleId && p.value.status == Status::kOk) {
      if (p.value.kind == Kind::kUnsigned && p.value.unsigned_integer <= 0xFFFFFFFFu)
        s.locale = static_cast<std::uint32_t>(p.value.unsigned_integer);
      if (p.value.kind == Kind::kSigned) s.locale = static_cast<std::uint32_t>(p.value.integer);
    }
    s.properties.push_back(std::move(p));
  }
  return s;
}

}  // namespace

PropertySet DecodePropertySet(std::span<const std::uint8_t> stream, Flavor flavor) {
  PropertySet set;
  if (stream.size() > kMaxStreamSize) {
    set.status = Status::kTooLarge;
    return set;
  }
  ByteCursor in(stream);
  if (in.U16() != f::kByteOrderMark) {
    set.status = Status::kNotPropertySet;
    return set;
  }
  set.version = in.U16();
  set.system_id = in.U32();
  set.clsid = in.Guid();
  std::uint32_t count = in.U32();
  if (!in.ok()) {
    set.status = Status::kTruncated;
    return set;
  }
  std::size_t fit = in.remaining() / f::kSectionEntrySize;
  if (count > fit) {
    set.status = Status::kBadCount;
    count = static_cast<std::uint32_t>(fit);
  }
  Budget budget(kBudgetBase + kBudgetPerByte * stream.size());
  if (!budget.Spend(std::size_t{count} * sizeof(Section))) {
    set.status = Status::kTooLarge;
    return set;
  }
  set.sections.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    GUID fmtid = in.Guid();
    std::uint32_t offset = in.U32();
    set.sections.push_back(DecodeSection(stream, fmtid, offset, flavor, &budget));
  }
  return set;
}

}  // namespace propset
