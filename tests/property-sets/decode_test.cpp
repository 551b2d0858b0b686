// Decoding hand-built property sets: every type, the code pages, and damage of every kind.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <optional>
#include <string>

#include "property-sets/property_set.h"
#include "set_builder.h"

namespace {

using namespace settest;
using propset::Flavor;
using propset::Kind;
using propset::Status;

// The flavor changes the names given to properties, so tests that don't look at installer names
// can leave it out.
propset::PropertySet Decode(const Bytes& bytes, Flavor flavor = Flavor::kDocument) {
  return propset::DecodePropertySet(bytes, flavor);
}

// Returns the first property with the id, or null. The pointer leads into the section's own list,
// so the decoded set must outlive it.
const propset::Property* Find(const propset::Section& s, std::uint32_t id) {
  for (const propset::Property& p : s.properties)
    if (p.id == id) return &p;
  return nullptr;
}

// --- Types ------------------------------------------------------------------------------

struct TypeCase {
  const char* label;
  Bytes value;
  Kind kind;
  std::string text;
  // Left empty, the type's name is not checked.
  std::string type = "";
  // The set and the id take part in the decoding: a FILETIME is a point in time here, but under id
  // 10 of the summary set it is a duration.
  GUID fmtid = kDocSummary;
  std::uint32_t id = 100;
};

// Decodes one value per row and compares its status, kind, text and extent. A plain integer with
// id 101 goes into the same section, to show that a value of any type or length leaves its
// neighbour readable.
TEST(PropertySetTypes, EveryTypeDecodesToItsValue) {
  // A vector of VARIANT holds a count and then complete values, each with a type of its own.
  const Bytes variant_pairs = Cat({U32(2), Val(0x1E, Str("Worksheets")), Val(0x03, U32(2))});
  const Bytes clsid = Guid({0x00020906, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}});
  // Some of the numbers: CY counts ten-thousandths, so 123456 is 12.3456. DATE counts days from
  // 1899-12-30, and its fraction runs forward even when the day is negative, so -1.25 is one day
  // back, at 06:00. FILETIME counts units of 100 nanoseconds, so 5000000 more is half a second and
  // 54000000000 is 5400 seconds, or PT1H30M. The length of 12 in the CF row covers two 4-byte
  // format fields and 4 bytes of picture.
  const TypeCase cases[] = {
      {"I2", Val(0x02, U16(0xFFFE)), Kind::kSigned, "-2", "I2"},
      {"I4", Val(0x03, U32(static_cast<std::uint32_t>(-70000))), Kind::kSigned, "-70000", "I4"},
      {"R4", Val(0x04, U32(std::bit_cast<std::uint32_t>(1.5f))), Kind::kReal, "1.5", "R4"},
      {"R4 not widened", Val(0x04, U32(std::bit_cast<std::uint32_t>(0.1f))), Kind::kReal, "0.1"},
      {"R8", Val(0x05, U64(std::bit_cast<std::uint64_t>(-0.25))), Kind::kReal, "-0.25", "R8"},
      {"CY", Val(0x06, U64(123456)), Kind::kCurrency, "12.3456", "CY"},
      {"CY negative", Val(0x06, U64(static_cast<std::uint64_t>(-15000))), Kind::kCurrency, "-1.5"},
      {"DATE", Val(0x07, U64(std::bit_cast<std::uint64_t>(45413.5))), Kind::kDate,
       "2024-05-01T12:00:00", "DATE"},
      {"DATE before 1899-12-30", Val(0x07, U64(std::bit_cast<std::uint64_t>(-1.25))), Kind::kDate,
       "1899-12-29T06:00:00"},
      {"BSTR", Val(0x08, Str("hello")), Kind::kText, "hello", "BSTR"},
      {"ERROR", Val(0x0A, U32(0x80004005)), Kind::kError, "0x80004005", "ERROR"},
      {"BOOL true", Val(0x0B, U16(0xFFFF)), Kind::kBool, "true", "BOOL"},
      {"BOOL false", Val(0x0B, U16(0)), Kind::kBool, "false"},
      {"I1", Val(0x10, {0xFB}), Kind::kSigned, "-5", "I1"},
      {"UI1", Val(0x11, {0xFB}), Kind::kUnsigned, "251", "UI1"},
      {"UI2", Val(0x12, U16(65535)), Kind::kUnsigned, "65535", "UI2"},
      {"UI4", Val(0x13, U32(4000000000u)), Kind::kUnsigned, "4000000000", "UI4"},
      {"I8", Val(0x14, U64(static_cast<std::uint64_t>(-(std::int64_t{1} << 40)))), Kind::kSigned,
       "-1099511627776", "I8"},
      {"UI8", Val(0x15, U64(~std::uint64_t{0})), Kind::kUnsigned, "18446744073709551615", "UI8"},
      {"INT", Val(0x16, U32(0xFFFFFFFF)), Kind::kSigned, "-1", "INT"},
      {"UINT", Val(0x17, U32(7)), Kind::kUnsigned, "7", "UINT"},
      {"LPSTR", Val(0x1E, Str("Annual report")), Kind::kText, "Annual report", "LPSTR"},
      {"LPSTR empty", Val(0x1E, U32(0)), Kind::kText, ""},
      {"LPWSTR", Val(0x1F, WStr(u"Gr\u00FC\u00DFe \U0001F600")), Kind::kText,
       "Gr\xC3\xBC\xC3\x9F"
       "e \xF0\x9F\x98\x80",
       "LPWSTR"},
      {"FILETIME", Val(0x40, U64(133590384000000000)), Kind::kTime, "2024-05-01T12:00:00Z",
       "FILETIME"},
      {"FILETIME with a fraction", Val(0x40, U64(133590384005000000)), Kind::kTime,
       "2024-05-01T12:00:00.5Z"},
      {"editing time is a duration", Val(0x40, U64(54000000000)), Kind::kDuration, "PT1H30M", "",
       kSummary, 10},
      {"zero duration", Val(0x40, U64(0)), Kind::kDuration, "PT0S", "", kSummary, 10},
      {"BLOB", Val(0x41, Cat({U32(3), {1, 2, 3}})), Kind::kBytes, "3 bytes", "BLOB"},
      {"CF thumbnail", Val(0x47, Cat({U32(12), U32(0xFFFFFFFF), U32(3), {9, 9, 9, 9}})),
       Kind::kThumbnail, "metafile picture, 4 bytes", "CF"},
      {"CLSID", Val(0x48, clsid), Kind::kClsid, "00020906-0000-0000-C000-000000000046", "CLSID"},
      {"EMPTY", Val(0x00, {}), Kind::kEmpty, "", "EMPTY"},
      {"vector of I2 is packed", Val(0x1002, Cat({U32(3), U16(1), U16(2), U16(3)})), Kind::kVector,
       "1, 2, 3", "VECTOR|I2"},
      {"vector of LPSTR, padded",
       Val(0x101E, Cat({U32(2), Pad4(Str("Sheet1")), Pad4(Str("Chart"))})), Kind::kVector,
       "Sheet1, Chart", "VECTOR|LPSTR"},
      {"vector of LPSTR, unpadded", Val(0x101E, Cat({U32(2), Str("Sheet1"), Str("Chart")})),
       Kind::kVector, "Sheet1, Chart"},
      {"vector of LPWSTR", Val(0x101F, Cat({U32(2), Pad4(WStr(u"ab")), Pad4(WStr(u"c"))})),
       Kind::kVector, "ab, c"},
      {"vector of VARIANT", Val(0x100C, variant_pairs), Kind::kVector, "Worksheets, 2",
       "VECTOR|VARIANT"},
      {"vector of VARIANT, strings unpadded",
       Val(0x100C, Cat({U32(2), U16(0x1E), U16(0), Str("Sheets"), Val(0x03, U32(5))})),
       Kind::kVector, "Sheets, 5"},
      {"unknown type keeps its bytes", Val(0x0049, U64(0x0807060504030201)), Kind::kUnknown,
       "8 bytes of type 0x0049", "0x0049"},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The code page comes first because narrow strings are converted by it; the integer 77 is the
    // neighbour checked at the end of the loop.
    Bytes set = BuildSet({{c.fmtid, {CodePage(1252), {c.id, c.value}, {101, Val(0x03, U32(77))}}}});
    auto decoded = Decode(set);
    ASSERT_EQ(decoded.status, Status::kOk);
    ASSERT_EQ(decoded.sections.size(), 1u);
    const propset::Property* p = Find(decoded.sections[0], c.id);
    ASSERT_NE(p, nullptr);
    // A type the decoder doesn't know is no error either: its bytes are kept and the status stays
    // kOk.
    EXPECT_EQ(p->value.status, Status::kOk) << propset::StatusName(p->value.status);
    EXPECT_EQ(p->value.kind, c.kind);
    EXPECT_EQ(propset::ValueText(p->value), c.text);
    if (!c.type.empty()) {
      EXPECT_EQ(propset::TypeName(p->value.type), c.type);
    }
    // This covers the type field as well as the data. For the vectors of strings it also shows
    // that padded and unpadded elements were both followed to their real end.
    EXPECT_EQ(p->size, c.value.size()) << "the value's extent";
    const propset::Property* after = Find(decoded.sections[0], 101);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(propset::ValueText(after->value), "77");
  }
}

// A heading-pairs vector mixes strings and counts, so the type has to be kept on the element and
// not just on the vector.
TEST(PropertySetTypes, VectorsKeepEachElementsType) {
  Bytes set =
      BuildSet({{kDocSummary,
                 {CodePage(1252),
                  {12, Val(0x100C, Cat({U32(2), Val(0x1E, Str("Title")), Val(0x03, U32(1))}))}}}});
  auto decoded = Decode(set);
  const propset::Property* p = Find(decoded.sections[0], 12);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->name, "heading pairs");
  ASSERT_EQ(p->value.elements.size(), 2u);
  EXPECT_EQ(propset::TypeName(p->value.elements[0].type), "LPSTR");
  EXPECT_EQ(p->value.elements[0].text, "Title");
  EXPECT_EQ(p->value.elements[1].kind, Kind::kSigned);
  EXPECT_EQ(p->value.elements[1].integer, 1);
}

// The data opens with a tag. After 0xFFFFFFFF or 0xFFFFFFFE comes a 4-byte format number, and the
// rest is the picture; after a tag of 0 the picture follows at once. Data with no tag at all reads
// as no format with 0 bytes. The number 0x50494354 is 1346978644 in decimal, as the Macintosh row
// prints it.
TEST(PropertySetTypes, ThumbnailFormats) {
  struct Case {
    Bytes data;
    std::string text;
  } cases[] = {
      {Cat({U32(0xFFFFFFFF), U32(8), {1, 2}}), "device-independent bitmap, 2 bytes"},
      {Cat({U32(0xFFFFFFFF), U32(14)}), "enhanced metafile, 0 bytes"},
      {Cat({U32(0xFFFFFFFE), U32(0x50494354), {1}}), "Macintosh format 1346978644, 1 bytes"},
      {Cat({U32(0), {7, 7, 7}}), "no format, 3 bytes"},
      {Bytes{}, "no format, 0 bytes"},
  };
  for (const Case& c : cases) {
    // The stored length includes the tag and the format number: the first row stores 10 and
    // reports 2 bytes of picture.
    Bytes value = Val(0x47, Cat({U32(static_cast<std::uint32_t>(c.data.size())), c.data}));
    auto decoded = Decode(BuildSet({{kSummary, {CodePage(1252), {17, value}}}}));
    const propset::Property* p = Find(decoded.sections[0], 17);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->name, "thumbnail");
    EXPECT_EQ(propset::ValueText(p->value), c.text);
  }
}

// --- Names -------------------------------------------------------------------------------

TEST(PropertySetNames, WellKnownDictionaryAndInstallerNames) {
  // A count, then for each entry an id, a length and the name. The length includes the terminating
  // zero, so "Project" has 8, and the next entry follows without padding. Id 7 is named here but
  // has no property in the section.
  Bytes dictionary =
      Cat({U32(2), U32(2), U32(8), Raw("Project"), Bytes{0}, U32(7), U32(4), Raw("Tag"), Bytes{0}});
  Bytes set = BuildSet({
      {kSummary,
       {CodePage(1252),
        {2, Val(0x1E, Str("T"))},
        {9, Val(0x1E, Str("{X}"))},
        {0x80000000, Val(0x13, U32(1033))},
        {77, Val(0x03, U32(1))}}},
      {kUserDefined, {CodePage(1252), {0, dictionary}, {2, Val(0x1E, Str("Apollo"))}}},
  });
  auto doc = Decode(set);
  ASSERT_EQ(doc.sections.size(), 2u);
  EXPECT_EQ(propset::SetName(doc.sections[0].fmtid), "summary information");
  EXPECT_EQ(propset::SetName(doc.sections[1].fmtid), "user-defined properties");
  EXPECT_EQ(Find(doc.sections[0], 1)->name, "code page");
  EXPECT_EQ(Find(doc.sections[0], 2)->name, "title");
  EXPECT_EQ(Find(doc.sections[0], 9)->name, "revision number");
  EXPECT_EQ(Find(doc.sections[0], 0x80000000)->name, "locale");
  // The property with id 0x80000000 also fills the section's locale field.
  EXPECT_EQ(doc.sections[0].locale, 1033u);
  // An id that neither the well-known names nor a dictionary covers is labelled by its number.
  EXPECT_EQ(propset::PropertyLabel(*Find(doc.sections[0], 77)), "id 77");
  // The dictionary names its own section's ids only; id 0 is not a property.
  EXPECT_EQ(doc.sections[1].dictionary.size(), 2u);
  EXPECT_EQ(Find(doc.sections[1], 2)->name, "Project");
  EXPECT_EQ(Find(doc.sections[1], 0), nullptr);

  // The same bytes under the installer flavor: id 9 gets another name, while id 2 keeps the one it
  // had.
  auto msi = Decode(set, Flavor::kInstaller);
  EXPECT_EQ(Find(msi.sections[0], 9)->name, "package code");
  EXPECT_EQ(Find(msi.sections[0], 2)->name, "title");
  EXPECT_TRUE(propset::IsInstallerClass({0x000C1084, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}));
  EXPECT_FALSE(propset::IsInstallerClass({0x00020906, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}));
}

// --- Code pages --------------------------------------------------------------------------

struct CodePageCase {
  // One text in one encoding, given as a string value and as a dictionary entry, because the two
  // count their lengths differently under code page 1200.
  std::uint16_t code_page;
  Bytes string;      // the LPSTR's bytes with their terminator
  Bytes dictionary;  // the dictionary's entry for id 5
  std::string text;
};

// An entry for the code pages whose length field counts bytes, the terminating zero included. The
// code page 1200 row builds its entry by hand, since there the length counts 16-bit units: 7 for
// six letters and a terminator.
Bytes NarrowEntry(std::uint32_t id, const Bytes& name) {
  return Cat({U32(id), U32(static_cast<std::uint32_t>(name.size() + 1)), name, Bytes{0}});
}

// Writes 16-bit units without a terminator; the callers add two zero bytes.
Bytes Utf16(std::u16string_view text) {
  Bytes b;
  for (char16_t c : text) Put(b, c, 2);
  return b;
}

TEST(PropertySetCodePages, StringsAndNamesComeOutInUtf8) {
  // The text passes through three paths: the value of property 5, the dictionary's name for id 5,
  // and the single element of the vector in property 6. All of them must give the same UTF-8.
  const CodePageCase cases[] = {
      {1252, Cat({{0x43, 0x61, 0x66, 0xE9, 0x20, 0x80}, {0}}),
       NarrowEntry(5, {0x43, 0x61, 0x66, 0xE9, 0x20, 0x80}), "Caf\xC3\xA9 \xE2\x82\xAC"},
      {1200, Cat({Utf16(u"\u0395\u03BB\u03BB\u03AC\u03B4\u03B1"), {0, 0}}),
       Pad4(Cat({U32(5), U32(7), Utf16(u"\u0395\u03BB\u03BB\u03AC\u03B4\u03B1"), {0, 0}})),
       "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1"},
      {65001, Cat({Raw("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"), {0}}),
       NarrowEntry(5, Raw("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E")),
       "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
      // Shift-JIS: the second byte of the first character is 0x5C, a backslash on its own.
      {932, Cat({{0x95, 0x5C, 0x8E, 0xA6}, {0}}), NarrowEntry(5, {0x95, 0x5C, 0x8E, 0xA6}),
       "\xE8\xA1\xA8\xE7\xA4\xBA"},
      {936, Cat({{0xD6, 0xD0, 0xCE, 0xC4}, {0}}), NarrowEntry(5, {0xD6, 0xD0, 0xCE, 0xC4}),
       "\xE4\xB8\xAD\xE6\x96\x87"},
  };
  for (const CodePageCase& c : cases) {
    SCOPED_TRACE(c.code_page);
    // A string value counts bytes under code page 1200 too: six letters and a terminator make 14,
    // where the dictionary entry says 7.
    Bytes lpstr = Val(0x1E, Cat({U32(static_cast<std::uint32_t>(c.string.size())), c.string}));
    Bytes dictionary = Pad4(Cat({U32(1), c.dictionary}));
    Bytes set = BuildSet(
        {{kUserDefined,
          {CodePage(c.code_page),
           {0, dictionary},
           {5, lpstr},
           {6, Val(0x101E, Cat({U32(1), Pad4(Cat({U32(static_cast<std::uint32_t>(c.string.size())),
                                                  c.string}))}))}}}});
    auto doc = Decode(set);
    ASSERT_EQ(doc.sections.size(), 1u);
    const propset::Section& s = doc.sections[0];
    EXPECT_EQ(s.code_page, c.code_page);
    // Code page 65001 doesn't fit a signed 16-bit number, where the same bits would read as -535;
    // the text must show the positive number.
    EXPECT_EQ(propset::ValueText(Find(s, 1)->value), std::to_string(c.code_page));
    EXPECT_EQ(s.dictionary_status, Status::kOk) << propset::StatusName(s.dictionary_status);
    const propset::Property* p = Find(s, 5);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->value.status, Status::kOk) << propset::StatusName(p->value.status);
    EXPECT_EQ(p->value.text, c.text);
    EXPECT_EQ(p->name, c.text) << "the dictionary's name, converted the same way";
    EXPECT_EQ(propset::ValueText(Find(s, 6)->value), c.text);
  }
}

// --- Damage ------------------------------------------------------------------------------

// A summary set and a user-defined one, as the damage rows start from.
Bytes Intact() {
  Bytes dictionary = Cat({U32(1), NarrowEntry(2, Raw("Project"))});
  return BuildSet({
      {kDocSummary,
       {CodePage(1252),
        {2, Val(0x1E, Str("Cat"))},
        {15, Val(0x1E, Str("ACME"))},
        {5, Val(0x03, U32(42))}}},
      {kUserDefined, {CodePage(1252), {0, Pad4(dictionary)}, {2, Val(0x1E, Str("Apollo"))}}},
  });
}

// Where property `id` of section `section` lies in Intact(): its entry in the property
// list, and its value.
std::size_t ValueAt(const Bytes& set, std::size_t section, std::uint32_t id) {
  // Decodes the set again to find the place, so it has to be called while the set is still intact.
  // The offset is read before the temporary set is destroyed at the end of the statement, and it
  // counts from the start of the stream, so it can go straight to Poke32.
  return Find(Decode(set).sections.at(section), id)->offset;
}
std::size_t EntryAt(const Bytes& set, std::size_t section, std::uint32_t id) {
  // A section starts with its size and its property count, 4 bytes each. Entries of 8 bytes
  // follow, an id and then the value's offset, so entry 1 begins 16 bytes into the section.
  std::size_t at = Decode(set).sections.at(section).offset;
  auto read32 = [&](std::size_t i) {
    // The top byte is widened before the shift, because a byte promotes to int and shifting a
    // large one by 24 would reach the sign bit.
    return set[i] | set[i + 1] << 8 | set[i + 2] << 16 | std::uint32_t{set[i + 3]} << 24;
  };
  for (std::uint32_t i = 0; i < read32(at + 4); ++i)
    if (read32(at + 8 + 8 * i) == id) return at + 8 + 8 * i;
  // An ASSERT can't be used in a function that returns a value, so the failure is recorded and a
  // number is still returned.
  ADD_FAILURE() << "no entry for id " << id;
  return 0;
}

// Names one property by the index of its section and its id.
struct Where {
  std::size_t section;
  std::uint32_t id;
};

// One way to damage a set and what must come of it. The bytes are built when the row runs, and an
// optional left empty means that this part isn't checked.
struct DamageCase {
  const char* label;
  std::function<Bytes()> make;
  Status set_status = Status::kOk;
  std::optional<std::pair<std::size_t, Status>> section = std::nullopt;  // its own status
  std::optional<std::pair<Where, Status>> property = std::nullopt;       // a damaged property
  std::optional<std::pair<Where, std::string>> intact = std::nullopt;    // still decodes
};

TEST(PropertySetDamage, EachDamageGivesItsStatusAndTheRestDecodes) {
  // The places are named after the values in Intact(). Rows that build their own set reuse the
  // same ids, so there acme stands for the string "ok".
  const Where cat{0, 2}, acme{0, 15}, count{0, 5}, apollo{1, 2};
  const DamageCase cases[] = {
      {"empty stream", [] { return Bytes{}; }, Status::kNotPropertySet},
      {"wrong byte order",
       [] {
         Bytes b = Intact();
         b[0] = 0xFF;
         return b;
       },
       Status::kNotPropertySet},
      {"header cut short",
       [] {
         Bytes b = Intact();
         // A header takes 2 + 2 + 4 + 16 + 4 = 28 bytes, so 20 end inside the 16-byte class id.
         b.resize(20);
         return b;
       },
       Status::kTruncated},
      {"more sections than fit",
       [] {
         Bytes b = Intact();
         // The section count is the last field of the 28-byte header. The count is reported as
         // bad, yet the sections that are present still decode.
         Poke32(b, 24, 0xFFFFFFFF);
         return b;
       },
       Status::kBadCount,
       {},
       {},
       {{cat, "Cat"}}},
      {"section past the end",
       [] {
         Bytes b = Intact();
         // The first section's entry starts at 28 with a 16-byte format id, so its offset lies at
         // 44.
         Poke32(b, 44, 0x7FFFFFF0);
         return b;
       },
       Status::kOk,
       {{0, Status::kBadOffset}},
       {},
       {{apollo, "Apollo"}}},
      {"section size past the end",
       [] {
         Bytes b = Intact();
         // The section's size is its first field. Too large a size marks the section as truncated,
         // but its properties can still be read from the bytes that exist.
         Poke32(b, FirstSection(b), 0x10000000);
         return b;
       },
       Status::kOk,
       {{0, Status::kTruncated}},
       {},
       {{acme, "ACME"}}},
      {"more properties than fit",
       [] {
         Bytes b = Intact();
         // At 8 bytes an entry, 100000 entries would need 800000 bytes.
         Poke32(b, FirstSection(b) + 4, 100000);
         return b;
       },
       Status::kOk,
       {{0, Status::kBadCount}},
       {},
       {{cat, "Cat"}}},
      {"value offset near 4 GiB, past the end",
       [] {
         Bytes b = Intact();
         // The second half of the entry is the offset, counted from the section's start. In 32
         // bits it would wrap: with a section at 68, adding 0xFFFFFFF0 gives 52, which lies before
         // the section.
         Poke32(b, EntryAt(b, 0, 2) + 4, 0xFFFFFFF0);
         return b;
       },
       Status::kOk,
       {},
       {{cat, Status::kBadOffset}},
       {{acme, "ACME"}}},
      {"string longer than its section",
       [] {
         Bytes b = Intact();
         // The first 4 bytes of a value hold its type, so this overwrites the string's length.
         Poke32(b, ValueAt(b, 0, 2) + 4, 0x7FFFFFFF);
         return b;
       },
       Status::kOk,
       {},
       {{cat, Status::kTruncated}},
       {{acme, "ACME"}}},
      {"code page the converter does not know",
       [] {
         Bytes b = Intact();
         // Strings depend on the code page and fail, while the integer 42 needs none and still
         // decodes.
         Poke32(b, ValueAt(b, 0, 1) + 4, 4321);
         return b;
       },
       Status::kOk,
       {},
       {{cat, Status::kBadCodePage}},
       {{count, "42"}}},
      {"bytes that are no text in the code page",
       [] {
         // C3 opens a two-byte sequence, but 28 is no continuation byte. The decoder reports this
         // on the property and gives no text with replacement characters in it.
         return BuildSet(
             {{kDocSummary,
               {CodePage(65001), {2, Val(0x1E, Str("\xC3\x28"))}, {15, Val(0x1E, Str("ok"))}}}});
       },
       Status::kOk,
       {},
       {{cat, Status::kUnconvertible}},
       {{acme, "ok"}}},
      {"VARIANT standing alone",
       [] {
         // Type 0x0C is accepted as the element type of a vector, 0x100C, but not as the type of a
         // value itself.
         return BuildSet(
             {{kDocSummary, {CodePage(1252), {2, Val(0x0C, U32(3))}, {15, Val(0x1E, Str("ok"))}}}});
       },
       Status::kOk,
       {},
       {{cat, Status::kBadType}},
       {{acme, "ok"}}},
      {"vector inside a vector",
       [] {
         // An element that claims to be a vector of I4, placed in a vector of VARIANT. Refusing it
         // keeps the nesting to one level.
         Bytes inner = Cat({U16(0x1003), U16(0), U32(1), U32(5)});
         return BuildSet({{kDocSummary,
                           {CodePage(1252),
                            {2, Val(0x100C, Cat({U32(1), inner}))},
                            {15, Val(0x1E, Str("ok"))}}}});
       },
       Status::kOk,
       {},
       {{cat, Status::kBadType}},
       {{acme, "ok"}}},
      {"vector count past the end",
       [] {
         // The count times 4 bytes is exactly 2 to the 32nd, which is 0 in 32 bits, so a check on
         // a 32-bit product would let it through.
         return BuildSet({{kDocSummary,
                           {CodePage(1252),
                            {2, Val(0x1003, Cat({U32(0x40000000), U32(1)}))},
                            {15, Val(0x1E, Str("ok"))}}}});
       },
       Status::kOk,
       {},
       {{cat, Status::kBadCount}},
       {{acme, "ok"}}},
      {"vector of a billion one-byte elements in a small stream",
       [] {
         // One-byte elements make the count equal to the bytes needed: 0xFFFFFFF0 of them against
         // the 64 that are there.
         return BuildSet({{kDocSummary,
                           {CodePage(1252),
                            {2, Val(0x1011, Cat({U32(0xFFFFFFF0), Bytes(64, 1)}))},
                            {15, Val(0x1E, Str("ok"))}}}});
       },
       Status::kOk,
       {},
       {{cat, Status::kBadCount}},
       {{acme, "ok"}}},
      {"a million one-byte elements would take too much memory",
       [] {
         // Here the count is honest, since all 1048576 bytes are present. The refusal comes from
         // the memory the decoded elements would take, hence kTooLarge and not kBadCount.
         return BuildSet({{kDocSummary,
                           {CodePage(1252),
                            {2, Val(0x1011, Cat({U32(1 << 20), Bytes(1 << 20, 1)}))},
                            {15, Val(0x1E, Str("ok"))}}}});
       },
       Status::kOk,
       {},
       {{cat, Status::kTooLarge}},
       {{acme, "ok"}}},
      {"dictionary count past the end",
       [] {
         Bytes b = Intact();
         // Id 0 is not listed as a property, so Find can't locate the dictionary. Its place is
         // reached from the code page's value, which takes 8 bytes.
         Poke32(b, ValueAt(b, 1, 1) + 8, 0x10000000);  // the dictionary follows the code page
         return b;
       },
       Status::kOk,
       {},
       {},
       {{apollo, "Apollo"}}},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes bytes = c.make();
    auto doc = Decode(bytes);
    EXPECT_EQ(doc.status, c.set_status) << propset::StatusName(doc.status);
    if (c.section) {
      // Stops the test before a missing section is indexed.
      ASSERT_GT(doc.sections.size(), c.section->first);
      EXPECT_EQ(doc.sections[c.section->first].status, c.section->second)
          << propset::StatusName(doc.sections[c.section->first].status);
    }
    if (c.property) {
      auto [where, status] = *c.property;
      ASSERT_GT(doc.sections.size(), where.section);
      const propset::Property* p = Find(doc.sections[where.section], where.id);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->value.status, status) << propset::StatusName(p->value.status);
      // A damaged property stays in the list with its status, but shows no text.
      EXPECT_EQ(propset::ValueText(p->value), "");
      // Where a damaged value is said to lie never wraps round to before its section.
      EXPECT_GE(p->offset, doc.sections[where.section].offset);
    }
    if (c.intact) {
      auto [where, text] = *c.intact;
      ASSERT_GT(doc.sections.size(), where.section);
      const propset::Property* p = Find(doc.sections[where.section], where.id);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->value.status, Status::kOk);
      EXPECT_EQ(propset::ValueText(p->value), text);
    }
  }
}

// The table above shows that the value survives this damage; here the dictionary's own status is
// checked, and that the id gets an empty name and not a guessed one.
TEST(PropertySetDamage, DictionaryCountPastTheEndLeavesIdsUnnamed) {
  Bytes b = Intact();
  Poke32(b, ValueAt(b, 1, 1) + 8, 0x10000000);
  auto doc = Decode(b);
  EXPECT_EQ(doc.sections[1].dictionary_status, Status::kBadCount);
  EXPECT_EQ(Find(doc.sections[1], 2)->name, "");
}

// Many entries that point at one large blob would copy it again and again: the decode stops
// copying once the copies outweigh the stream, and says so on the properties it left out.
TEST(PropertySetDamage, ValuesSharedByManyEntriesStayWithinTheBudget) {
  // Copied for all entries, the blob would take 20000 * 60000 = 1.2 billion bytes, from a stream
  // of about 220000.
  const std::uint32_t kEntries = 20000;
  const std::uint32_t kBlob = 60000;
  Bytes list;
  // The value follows the 8 bytes of size and count and the 8-byte entries, so it lies 160008
  // bytes into the section; all entries give this one offset.
  std::uint32_t value_at = 8 + 8 * kEntries;
  for (std::uint32_t i = 0; i < kEntries; ++i) {
    Put(list, 1000 + i, 4);
    Put(list, value_at, 4);
  }
  Bytes value = Val(0x41, Cat({U32(kBlob), Bytes(kBlob, 0xAB)}));
  Bytes section = Cat({U32(static_cast<std::uint32_t>(8 + list.size() + value.size())),
                       U32(kEntries), list, value});
  // Built by hand because the entries share a value. The section begins at 48, after the 28-byte
  // header and one 20-byte section entry.
  Bytes set = Cat(
      {U16(0xFFFE), U16(0), U32(0), Bytes(16, 0), U32(1), Guid(kUserDefined), U32(48), section});
  auto doc = Decode(set);
  ASSERT_EQ(doc.sections.size(), 1u);
  const auto& props = doc.sections[0].properties;
  ASSERT_EQ(props.size(), kEntries);
  // The budget is spent in list order: the first entry gets its copy, and the last one finds
  // nothing left.
  EXPECT_EQ(props.front().value.status, Status::kOk);
  EXPECT_EQ(props.back().value.status, Status::kTooLarge);
  std::size_t copied = 0;
  for (const auto& p : props) copied += p.value.bytes.size();
  // One MiB plus sixteen times the stream, here about 4.57 million bytes, which is room for at
  // most 76 copies of the blob.
  EXPECT_LE(copied, (1u << 20) + 16 * set.size());
}

}  // namespace
