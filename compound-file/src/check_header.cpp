// The header: whether the file is a compound file at all, its facts, and its harmless deviations.
#include <algorithm>
#include <cstring>

#include "byte_order.h"
#include "check_pass.h"
#include "sectors.h"

namespace cf {
namespace check {

// Decides whether the file can be checked at all and sets the geometry the later passes work from.
// The first bytes go through DecodeHeader; if it refuses them, HeaderProblem goes over the raw
// bytes again only to word the fault, and CheckAll stops there. Otherwise the sector size and
// sector count are stored, so this has to run before any ReadSector call. Deviations that do not
// stop the check become warnings.
bool Checker::CheckHeader() {
  std::uint8_t raw[kHeaderSize];
  if (!ReadAt(0, raw, sizeof raw)) return false;
  info_.file_size = file_size_;
  // ReadAt pads a short file with zeros, so the real length is passed along with the full buffer.
  if (!Ok(DecodeHeader(raw, std::min<std::uint64_t>(file_size_, kHeaderSize), &header_))) {
    Fault("header", "header: " + HeaderProblem(raw));
    return false;
  }
  sector_size_ = header_.sector_size();
  info_.major_version = header_.major_version;
  info_.minor_version = header_.minor_version;
  info_.commit_counter = header_.transaction_signature;
  info_.sector_size = sector_size_;
  info_.mini_sector_size = kMiniSectorSize;

  // Sector s starts at (s + 1) * sector_size_, so the header takes up one whole sector. With
  // 512-byte sectors, 1600 bytes leave a body of 1088: three sectors, the last holding 64 bytes.
  std::uint64_t body = file_size_ > sector_size_ ? file_size_ - sector_size_ : 0;
  std::uint64_t sectors = SectorsFor(body, sector_size_);
  sector_count_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors, kMaxRegSect));
  info_.sector_count = sector_count_;
  if (body % sector_size_ != 0)
    Warn("file size", "the file's size (" + std::to_string(file_size_) +
                          " bytes) is not a whole number of sectors; the last one is partial");
  if (header_.minor_version != kMinorVersion)
    Warn("header", "header: minor version " + Hex32(header_.minor_version) + " (usually 0x003E)");
  if (std::any_of(std::begin(header_.clsid), std::end(header_.clsid), [](auto b) { return b; }))
    Warn("header", "header: the CLSID is not zero");
  if (std::any_of(std::begin(header_.reserved), std::end(header_.reserved),
                  [](auto b) { return b; }))
    Warn("header", "header: the reserved bytes are not zero");
  if (header_.major_version == kVersion3 && file_size_ > kMaxVersion3FileSize)
    Warn("file size", "a version-3 file larger than 2 GiB");
  return true;
}

// Why DecodeHeader refused the header, in words.
std::string Checker::HeaderProblem(const std::uint8_t* raw) const {
  // Length comes first: the zeros that pad a short file would otherwise be reported as a wrong
  // field.
  if (file_size_ < kHeaderSize)
    return "the file has " + std::to_string(file_size_) +
           " bytes, fewer than a compound-file header (512)";
  if (std::memcmp(raw + kHdrSignature, kSignature, sizeof kSignature) != 0)
    return "no compound-file signature: not a compound file";
  std::uint16_t major = Load16(raw + kHdrMajorVersion);
  std::uint16_t shift = Load16(raw + kHdrSectorShift);
  if (Load16(raw + kHdrByteOrder) != kByteOrderMark)
    return "the byte order mark is " + Hex32(Load16(raw + kHdrByteOrder)) + ", not 0xFFFE";
  if (major != kVersion3 && major != kVersion4)
    return "major version " + std::to_string(major) + " (only 3 and 4 exist)";
  // Relies on the version test above; any major other than 3 would be held to the version-4 shift
  // here.
  if (shift != (major == kVersion3 ? kSectorShift3 : kSectorShift4))
    return "sector shift " + std::to_string(shift) + " does not belong to version " +
           std::to_string(major);
  if (Load16(raw + kHdrMiniSectorShift) != kMiniSectorShift)
    return "mini sector shift " + std::to_string(Load16(raw + kHdrMiniSectorShift)) + ", not 6";
  if (Load32(raw + kHdrMiniStreamCutoff) != kMiniStreamCutoff)
    return "mini stream cutoff " + std::to_string(Load32(raw + kHdrMiniStreamCutoff)) +
           ", not 4096";
  return "not a header this engine can read";
}

}  // namespace check
}  // namespace cf
