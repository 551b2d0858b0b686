// Values as text for people: dates and times in ISO 8601, numbers in decimal.
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "format.h"
#include "property-sets/property_set.h"

namespace propset {
namespace {

namespace f = format;

constexpr std::uint64_t kTicksPerSecond = 10000000;
// FILETIME counts from 1601-01-01; Unix time from 1970-01-01, this many seconds later.
constexpr std::int64_t kFileTimeToUnix = 11644473600;
// DATE counts days from 1899-12-30; Unix time from 1970-01-01, this many days later.
constexpr std::int64_t kDateToUnixDays = 25569;

// "YYYY-MM-DDTHH:MM:SS" for seconds since 1970 (UTC), or "" when out of range.
std::string CalendarText(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return "";
  char text[48];
  // tm_year counts from 1900 and tm_mon from 0. Widening the year before adding 1900 keeps the sum
  // from overflowing int.
  std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d",
                static_cast<long long>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return text;
}

// ".fffffff" for 100-ns ticks within a second, trailing zeros dropped; "" for none.
std::string FractionText(std::uint64_t ticks) {
  // Zero has to leave early: the trimming loop would reduce ".0000000" to a lone ".".
  if (ticks == 0) return "";
  char text[32];
  // Padding to seven digits keeps the leading zeros: 1234 ticks become ".0001234", and 5000000
  // become ".5" after trimming.
  std::snprintf(text, sizeof text, ".%07" PRIu64, ticks % kTicksPerSecond);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  return s;
}

// An ISO 8601 duration with hours as its largest unit, so 25 hours read "PT25H". For example,
// 36615000000 ticks are 3661.5 seconds and give "PT1H1M1.5S".
std::string DurationText(std::uint64_t ticks) {
  std::uint64_t seconds = ticks / kTicksPerSecond;
  std::string out = "PT";
  if (seconds >= 3600) out += std::to_string(seconds / 3600) + "H";
  if (seconds % 3600 >= 60) out += std::to_string(seconds % 3600 / 60) + "M";
  std::string fraction = FractionText(ticks % kTicksPerSecond);
  // Parts that are zero are left out, but a duration needs at least one: zero ticks give "PT0S".
  if (seconds % 60 != 0 || !fraction.empty() || out == "PT")
    out += std::to_string(seconds % 60) + fraction + "S";
  return out;
}

// std::to_chars without a precision writes the fewest digits that read back as the same T, so T
// matters: the float nearest 0.1 prints as "0.1", but as "0.10000000149011612" once widened to
// double.
template <typename T>
std::string Shortest(T x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char text[64];
  auto r = std::to_chars(text, text + sizeof text, x);
  return std::string(text, r.ptr);
}

// DATE: whole days from 1899-12-30 and, counted forward from that day even for negative
// values, the fraction of a day.
std::string DateText(double days) {
  // The bound keeps the casts and the multiplication below within 64 bits. Values beyond it, NaN
  // and infinities included, are shown as plain numbers.
  if (!std::isfinite(days) || std::fabs(days) > 2958466.0) return Shortest(days);
  double whole = std::trunc(days);
  // -1.25 gives whole -1 and a fraction of 0.25, which is 21600 seconds, hence
  // 1899-12-29T06:00:00.
  auto seconds = static_cast<std::int64_t>(std::llround(std::fabs(days - whole) * 86400));
  auto day = static_cast<std::int64_t>(whole);
  // Rounding can reach a full day: 0.999999 of a day is about 86399.9 seconds, rounds to 86400 and
  // becomes midnight of the next day.
  if (seconds >= 86400) {
    ++day;
    seconds -= 86400;
  }
  return CalendarText((day - kDateToUnixDays) * 86400 + seconds);
}

std::string CurrencyText(std::int64_t units) {
  // Negating in unsigned arithmetic also works for the smallest int64, which has no positive
  // counterpart.
  std::uint64_t magnitude = units < 0 ? 0 - static_cast<std::uint64_t>(units) : units;
  std::string out = (units < 0 ? "-" : "") + std::to_string(magnitude / 10000);
  if (magnitude % 10000 != 0) {
    char text[32];
    // Units are ten-thousandths, so four digits are needed before trimming: 10050 gives "1.005"
    // and -12500 gives "-1.25".
    std::snprintf(text, sizeof text, ".%04" PRIu64, magnitude % 10000);
    std::string fraction = text;
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  return out;
}

std::string ThumbnailText(const Value& v) {
  std::string format;
  if (v.integer == f::kCfWindows) {
    switch (v.unsigned_integer) {
      case 2:
        format = "bitmap";
        break;
      case 3:
        format = "metafile picture";
        break;
      case 8:
        format = "device-independent bitmap";
        break;
      case 14:
        format = "enhanced metafile";
        break;
      default:
        format = "clipboard format " + std::to_string(v.unsigned_integer);
        break;
    }
  } else if (v.integer == f::kCfMacintosh) {
    format = "Macintosh format " + std::to_string(v.unsigned_integer);
  } else if (v.integer == 0) {
    format = "no format";
  } else {
    format = "format tag " + std::to_string(v.integer);
  }
  return format + ", " + std::to_string(v.bytes.size()) + " bytes";
}

}  // namespace

std::string FileTimeText(std::uint64_t ticks) {
  // Splitting off whole seconds before shifting the epoch keeps the fraction counted forward even
  // before 1970, where `seconds` is negative. 116444736005000000 ticks give second 0 and
  // "1970-01-01T00:00:00.5Z".
  auto seconds = static_cast<std::int64_t>(ticks / kTicksPerSecond) - kFileTimeToUnix;
  std::string calendar = CalendarText(seconds);
  if (calendar.empty()) return std::to_string(ticks);
  return calendar + FractionText(ticks % kTicksPerSecond) + "Z";
}

std::string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::string ValueText(const Value& v) {
  // A value that failed to decode has no text, so a caller must look at its status to tell it from
  // an empty one.
  if (v.status != Status::kOk) return "";
  switch (v.kind) {
    case Kind::kEmpty:
      return "";
    case Kind::kSigned:
      return std::to_string(v.integer);
    case Kind::kUnsigned:
      return std::to_string(v.unsigned_integer);
    case Kind::kReal:
      // `real` is a double even for an R4, so it is narrowed again to get the digits of the float.
      return v.type == f::kR4 ? Shortest(static_cast<float>(v.real)) : Shortest(v.real);
    case Kind::kCurrency:
      return CurrencyText(v.integer);
    case Kind::kDate:
      return DateText(v.real);
    case Kind::kBool:
      return v.integer ? "true" : "false";
    case Kind::kError: {
      char text[16];
      std::snprintf(text, sizeof text, "0x%08" PRIX64, v.unsigned_integer);
      return text;
    }
    case Kind::kText:
    case Kind::kClsid:
      return v.text;
    case Kind::kTime:
      return FileTimeText(v.unsigned_integer);
    case Kind::kDuration:
      return DurationText(v.unsigned_integer);
    case Kind::kBytes:
      return std::to_string(v.bytes.size()) + " bytes";
    case Kind::kThumbnail:
      return ThumbnailText(v);
    case Kind::kVector: {
      std::string out;
      for (const Value& e : v.elements) {
        if (!out.empty()) out += ", ";
        out += ValueText(e);
      }
      return out;
    }
    case Kind::kUnknown:
      return std::to_string(v.bytes.size()) + " bytes of type " + TypeName(v.type);
  }
  return "";
}

}  // namespace propset
