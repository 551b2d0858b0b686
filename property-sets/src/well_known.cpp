/*
 * Turns the numbers found in a property set into words: property ids, set identifiers, type words
 * and statuses. Names of properties and types sit in constant tables of id and literal, which Find
 * searches; sets and statuses are matched directly. A property id is tried in the tables of its
 * own set first and then in the one shared by all sets. Unknown input is not an error: it yields
 * an empty string, a number as text or a fixed fallback word. Nothing here changes state, so the
 * functions can be called in any order.
 */
#include "well_known.h"

#include <cstdio>

#include "format.h"

namespace propset {
namespace {

namespace f = format;

// One table row. `id` is a property id in the file's tables and a type word in TypeName's; `name`
// points to a string literal, so it stays valid for the whole run.
struct Name {
  std::uint32_t id;
  const char* name;
};

constexpr Name kSummary[] = {
    {2, "title"},         {3, "subject"},         {4, "author"},
    {5, "keywords"},      {6, "comments"},        {7, "template"},
    {8, "last saved by"}, {9, "revision number"}, {10, "total editing time"},
    {11, "last printed"}, {12, "created"},        {13, "last saved"},
    {14, "pages"},        {15, "words"},          {16, "characters"},
    {17, "thumbnail"},    {18, "application"},    {19, "security"},
};

// Installer packages give some summary ids their own meaning.
constexpr Name kInstallerSummary[] = {
    {7, "platform and languages"}, {9, "package code"},  {14, "schema"},
    {15, "source flags"},          {16, "restrictions"}, {18, "creating application"},
};

// Ids 18, 20 and 21 have no row here, so the search for them goes on to kEverySet.
constexpr Name kDocumentSummary[] = {
    {2, "category"},
    {3, "presentation format"},
    {4, "bytes"},
    {5, "lines"},
    {6, "paragraphs"},
    {7, "slides"},
    {8, "notes"},
    {9, "hidden slides"},
    {10, "multimedia clips"},
    {11, "scale"},
    {12, "heading pairs"},
    {13, "titles of parts"},
    {14, "manager"},
    {15, "company"},
    {16, "links up to date"},
    {17, "characters with spaces"},
    {19, "shared document"},
    {22, "hyperlinks changed"},
    {23, "application version"},
};

// Searched last and for any fmtid, so these ids get a name even in a set that is otherwise
// unknown.
constexpr Name kEverySet[] = {
    {f::kCodePageId, "code page"},
    {f::kLocaleId, "locale"},
    {f::kBehaviourId, "behaviour"},
};

// Taking the table by reference lets N follow from its initializer, so a row can be added without
// updating a count. Null means no row matched, and callers must test for it before making a
// string.
template <std::size_t N>
const char* Find(const Name (&table)[N], std::uint32_t id) {
  for (const Name& n : table)
    if (n.id == id) return n.name;
  return nullptr;
}

}  // namespace

std::string WellKnownName(const GUID& fmtid, std::uint32_t id, Flavor flavor) {
  const char* name = nullptr;
  if (fmtid == f::kSummaryInformation) {
    // The installer table holds just the ids whose meaning differs. Id 9 becomes "package code"
    // here, while id 2 is not found and falls through to "title" in kSummary.
    if (flavor == Flavor::kInstaller) name = Find(kInstallerSummary, id);
    if (!name) name = Find(kSummary, id);
  } else if (fmtid == f::kDocumentSummaryInformation) {
    name = Find(kDocumentSummary, id);
  }
  if (!name) name = Find(kEverySet, id);
  return name ? name : "";
}

std::string SetName(const GUID& fmtid) {
  if (fmtid == f::kSummaryInformation) return "summary information";
  if (fmtid == f::kDocumentSummaryInformation) return "document summary information";
  if (fmtid == f::kUserDefinedProperties) return "user-defined properties";
  return "";
}

std::string PropertyLabel(const Property& property) {
  return property.name.empty() ? "id " + std::to_string(property.id) : property.name;
}

std::string TypeName(std::uint16_t type) {
  static constexpr Name kTypes[] = {
      {f::kEmpty, "EMPTY"},
      {f::kNull, "NULL"},
      {f::kI2, "I2"},
      {f::kI4, "I4"},
      {f::kR4, "R4"},
      {f::kR8, "R8"},
      {f::kCy, "CY"},
      {f::kDate, "DATE"},
      {f::kBstr, "BSTR"},
      {f::kError, "ERROR"},
      {f::kBool, "BOOL"},
      {f::kVariant, "VARIANT"},
      {f::kI1, "I1"},
      {f::kUi1, "UI1"},
      {f::kUi2, "UI2"},
      {f::kUi4, "UI4"},
      {f::kI8, "I8"},
      {f::kUi8, "UI8"},
      {f::kInt, "INT"},
      {f::kUint, "UINT"},
      {f::kLpstr, "LPSTR"},
      {f::kLpwstr, "LPWSTR"},
      {f::kFiletime, "FILETIME"},
      {f::kBlob, "BLOB"},
      {f::kCf, "CF"},
      {f::kClsid, "CLSID"},
  };
  // Only the vector flag is masked off. Any other extra bit stays in the word, matches no row and
  // leads to the hexadecimal form.
  const char* name = Find(kTypes, type & ~f::kVector);
  if (name) return (type & f::kVector) ? std::string("VECTOR|") + name : name;
  char text[8];
  // Prints the whole type word, vector flag included. "0x", four digits and the terminator take 7
  // of the 8 bytes.
  std::snprintf(text, sizeof text, "0x%04X", type);
  return text;
}

// Short hyphenated identifiers, where StatusText gives phrases for the same values. A new Status
// needs a case in both, or it comes out as "unknown" and "unknown damage".
const char* StatusName(Status status) {
  switch (status) {
    case Status::kOk:
      return "ok";
    case Status::kNotPropertySet:
      return "not-property-set";
    case Status::kTooLarge:
      return "too-large";
    case Status::kBadOffset:
      return "bad-offset";
    case Status::kBadCount:
      return "bad-count";
    case Status::kTruncated:
      return "truncated";
    case Status::kBadCodePage:
      return "bad-code-page";
    case Status::kUnconvertible:
      return "unconvertible";
    case Status::kBadType:
      return "bad-type";
  }
  return "unknown";
}

const char* StatusText(Status status) {
  switch (status) {
    case Status::kOk:
      return "whole";
    case Status::kNotPropertySet:
      return "not a property set";
    case Status::kTooLarge:
      return "too large";
    case Status::kBadOffset:
      return "starts past the end";
    case Status::kBadCount:
      return "count larger than the bytes there are";
    case Status::kTruncated:
      return "cut off by the end";
    case Status::kBadCodePage:
      return "code page unknown to the converter";
    case Status::kUnconvertible:
      return "bytes that are not text in the code page";
    case Status::kBadType:
      return "type not allowed here";
  }
  return "unknown damage";
}

}  // namespace propset
