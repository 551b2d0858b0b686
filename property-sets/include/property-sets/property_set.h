// Property sets: the metadata streams of compound files (a document's title, author, dates,
// counts; an installer package's summary), decoded for reading.
//
// A property-set stream (its name usually starts with the character 0x05) holds one or two
// sections, each identified by an FMTID and holding properties: an id, a type and a value.
// DecodePropertySet turns the stream's bytes into sections and properties; strings come out
// in UTF-8 whatever the section's code page, times as FILETIME ticks and ISO 8601 text.
//
// Damage. The bytes may come from any program. Nothing here trusts an offset, a count or a
// code page: a damaged set gives a status on the part that is damaged (the set, a section
// or one property) and every other part is still decoded. Decoding never reads outside the
// bytes it is given, and the memory it takes stays within a fixed multiple of their size.
//
//   propset::PropertySet set;
//   HRESULT hr = propset::ReadPropertySet(stream, propset::Flavor::kDocument, &set);
//   if (SUCCEEDED(hr) && set.status == propset::Status::kOk)
//     for (const propset::Section& section : set.sections)
//       for (const propset::Property& p : section.properties)
//         std::printf("%s: %s\n", propset::PropertyLabel(p).c_str(),
//                     propset::ValueText(p.value).c_str());
//
// Everything here is plain data and free functions; any thread may decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "compound-file/storage.h"
#include "platform/types.h"
#include "property-sets/installer_package.h"

namespace propset {

// What is wrong with a set, a section or a value. kOk on every part that decoded.
enum class Status : std::uint8_t {
  kOk,
  kNotPropertySet,  // the stream does not start with a property set's byte-order mark
  kTooLarge,        // the stream is larger than kMaxStreamSize, or the decoded values would
                    // take more memory than the bytes justify
  kBadOffset,       // a section or a value starts past the end of what holds it
  kBadCount,        // a count (sections, properties, vector elements) does not fit
  kTruncated,       // a header, section or value runs past the end of what holds it
  kBadCodePage,     // the section's code page is not one the converter knows
  kUnconvertible,   // a string's bytes are not text in the section's code page
  kBadType,         // a type that cannot stand here (a vector inside a vector, VARIANT
                    // outside a vector)
};

// "ok", "not-property-set", "too-large", ...: stable words for scripts.
const char* StatusName(Status status);
// A short phrase for people, about whatever part has the status: "cut off by the end".
const char* StatusText(Status status);

// How a value was decoded.
enum class Kind : std::uint8_t {
  kEmpty,      // EMPTY or NULL: no data
  kSigned,     // I1, I2, I4, I8, INT: `integer`
  kUnsigned,   // UI1, UI2, UI4, UI8, UINT: `unsigned_integer`
  kReal,       // R4, R8: `real`
  kCurrency,   // CY: `integer` in units of 1/10000
  kDate,       // DATE: `real`, days since 1899-12-30 (no time zone)
  kBool,       // BOOL: `integer` 0 or 1
  kError,      // ERROR: `unsigned_integer`, a status code
  kText,       // BSTR, LPSTR, LPWSTR: `text` in UTF-8, cut at the first terminating zero
  kTime,       // FILETIME: `unsigned_integer`, 100-ns ticks since 1601-01-01 UTC
  kDuration,   // FILETIME of a property that holds a length of time (the total editing
               // time of a document): `unsigned_integer` in 100-ns ticks
  kClsid,      // CLSID: `text` as "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"
  kBytes,      // BLOB: `bytes`
  kThumbnail,  // CF (a picture): `integer` is the format tag (-1 a Windows clipboard format,
               // -2 a Macintosh one, -3 an FMTID, 0 none, >0 the length of a format name),
               // `unsigned_integer` the clipboard format for -1 and -2, `bytes` the picture
  kVector,     // a vector: `elements`, each with its own type
  kUnknown,    // a type this decoder does not know: `bytes` up to where the next value starts
};

struct Value {
  std::uint16_t type = 0;  // as stored; 0x1000 set for a vector
  Kind kind = Kind::kEmpty;
  Status status = Status::kOk;  // kOk, or why this value (or one of its elements) is missing
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double real = 0;
  std::string text;
  std::vector<std::uint8_t> bytes;  // also a string's raw bytes when it did not convert
  std::vector<Value> elements;
};

struct Property {
  std::uint32_t id = 0;
  // From the section's dictionary, else the well-known name of the id in this kind of set
  // ("title", "code page", "locale"), else empty.
  std::string name;
  // Where the value lies in the stream: its type word and data, as far as they decoded.
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  Value value;  // value.status tells whether it decoded
};

struct Section {
  GUID fmtid;
  std::uint32_t offset = 0;  // of the section in the stream
  // kOk, or what is wrong with the section's header or its list of properties (a count
  // that does not fit, a size past the end); the properties that could be read are there.
  Status status = Status::kOk;
  std::uint16_t code_page = 0;  // 0 when the section stores none (1252 is then assumed)
  std::optional<std::uint32_t> locale;
  std::map<std::uint32_t, std::string> dictionary;  // names of ids, UTF-8
  Status dictionary_status = Status::kOk;
  std::vector<Property> properties;  // in stored order, the dictionary (id 0) left out
};

struct PropertySet {
  // kOk, or what is wrong with the stream header or its list of sections; the sections that
  // could be read are there.
  Status status = Status::kOk;
  std::uint16_t version = 0;
  std::uint32_t system_id = 0;  // the writer's operating system kind and version
  GUID clsid;
  std::vector<Section> sections;
};

// Whether the set belongs to a document or to an installer package: installer packages give
// some summary ids other meanings (7 is the platform and languages, 9 the package code, 14
// the schema...), which only changes the names given to them. IsInstallerClass (in
// installer_package.h) tells which from the root's class.
enum class Flavor : std::uint8_t { kDocument, kInstaller };

// Streams larger than this are not decoded (kTooLarge): real property sets are a few
// kilobytes, a thumbnail a few hundred.
inline constexpr std::size_t kMaxStreamSize = 64u << 20;

// Decodes a whole property-set stream.
PropertySet DecodePropertySet(std::span<const std::uint8_t> stream, Flavor flavor);

// Reads `stream` from its start to its end (at most kMaxStreamSize bytes; a larger stream
// gives set->status kTooLarge without reading) and decodes it. Returns the service's status
// when reading fails, else S_OK with the decoded set. The stream's position is left at the
// end of what was read. `bytes`, when given, receives the stream's bytes (for raw views).
HRESULT ReadPropertySet(IStream* stream, Flavor flavor, PropertySet* set,
                        std::vector<std::uint8_t>* bytes = nullptr);

// "summary information", "document summary information", "user-defined properties", or
// empty for another FMTID.
std::string SetName(const GUID& fmtid);

// The name to show for a property: its name, else "id N".
std::string PropertyLabel(const Property& property);

// The value as text for people: numbers in decimal, FILETIME as ISO 8601 UTC
// ("2024-05-01T12:00:00Z"), durations as ISO 8601 durations ("PT1H30M"), DATE as ISO 8601
// without a zone, BOOL as true/false, vectors as their elements joined by ", ", a thumbnail
// as its format and size, bytes and unknown types as their size. Empty for a value whose
// status is not kOk.
std::string ValueText(const Value& value);

// "LPSTR", "FILETIME", "VECTOR|VARIANT", or "0x0049" for a type this decoder does not know.
std::string TypeName(std::uint16_t type);

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper-case hex.
std::string GuidText(const GUID& guid);

// A FILETIME (100-ns ticks since 1601) as "YYYY-MM-DDTHH:MM:SS[.fffffff]Z".
std::string FileTimeText(std::uint64_t ticks);

}  // namespace propset
