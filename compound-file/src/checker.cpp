#include "checker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "endian.h"
#include "format.h"
#include "header.h"
#include "names.h"
#include "platform/utf8.h"

namespace cf {
namespace {

using Severity = StgCheckSeverity;

// Who owns a sector (or a mini sector): an index into Checker::owners_, 0 for nobody.
using Owner = std::uint32_t;
constexpr Owner kNobody = 0;

// At most this many findings of one kind are listed one by one; the rest are counted, so a
// badly damaged big file gives a readable report (and bounded memory).
constexpr std::size_t kFindingsPerKind = 20;

std::string Hex32(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// A sector number for messages: special values by their names.
std::string SectorText(std::uint32_t s) {
  switch (s) {
    case kDifSect:
      return "DIFSECT";
    case kFatSect:
      return "FATSECT";
    case kEndOfChain:
      return "ENDOFCHAIN";
    case kFreeSect:
      return "FREESECT";
    default:
      return s > kMaxRegSect ? Hex32(s) : std::to_string(s);
  }
}

// A name as the tool writes it: UTF-8 with control characters, '\\' and '/' as \\xHH and a
// lone surrogate as \\uHHHH, so that a message shows exactly which name is meant.
std::string ShownName(std::u16string_view name) {
  std::string out;
  char esc[8];
  ForEachCodePoint(name, [&](char32_t c, bool lone) {
    if (lone) {
      std::snprintf(esc, sizeof esc, "\\u%04X", static_cast<unsigned>(c));
      out += esc;
    } else if (c < 0x20 || c == U'\\' || c == U'/') {
      std::snprintf(esc, sizeof esc, "\\x%02X", static_cast<unsigned>(c));
      out += esc;
    } else {
      AppendUtf8(out, c);
    }
  });
  return out;
}

struct Entry {
  std::u16string name;
  std::uint8_t type = kTypeUnused;
  std::uint8_t colour = kBlack;
  std::uint32_t left = kNoStream;
  std::uint32_t right = kNoStream;
  std::uint32_t child = kNoStream;
  std::uint32_t start = kEndOfChain;
  std::uint64_t size = 0;
  std::uint32_t parent = kNoStream;  // the storage whose tree holds it, once reached
  bool reached = false;
};

class Checker {
 public:
  Checker(int fd, std::uint64_t file_size, StgCheckReport* report)
      : fd_(fd), file_size_(file_size), report_(report) {}

  Status Run(StgFileInfo* info) {
    Status s = CheckAll();
    FlushCounts();
    if (info != nullptr) *info = info_;
    return s;
  }

 private:
  // ---- findings ----

  void Add(Severity severity, const char* kind, std::string message) {
    std::size_t& n = counts_[kind].count;
    counts_[kind].severity = severity;
    if (++n <= kFindingsPerKind && report_ != nullptr)
      report_->findings.push_back(StgCheckFinding{severity, std::move(message)});
  }
  void Fault(const char* kind, std::string message) {
    Add(Severity::kFault, kind, std::move(message));
  }
  void Warn(const char* kind, std::string message) {
    Add(Severity::kWarning, kind, std::move(message));
  }
  void FlushCounts() {
    if (report_ == nullptr) return;
    for (const auto& [kind, c] : counts_) {
      if (c.count > kFindingsPerKind)
        report_->findings.push_back(StgCheckFinding{
            c.severity,
            std::to_string(c.count - kFindingsPerKind) + " more like the above: " + kind});
    }
  }

  // ---- reading ----

  // Reads `n` bytes at `offset`; what lies past the end of the file reads as zeros.
  bool ReadAt(std::uint64_t offset, std::uint8_t* buf, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      ssize_t got = ::pread(fd_, buf + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        read_fault_ = true;
        return false;
      }
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    std::memset(buf + done, 0, n - done);
    return true;
  }
  bool ReadSector(std::uint32_t s, std::uint8_t* buf) {
    return ReadAt((static_cast<std::uint64_t>(s) + 1) << header_.sector_shift, buf, sector_size_);
  }

  // ---- ownership ----

  // An owner is described only when a finding needs it: building the text of every
  // stream's path up front would cost more than the check itself on a wide file.
  struct OwnerInfo {
    const char* what;      // "FAT chain", "directory chain"...
    std::uint32_t stream;  // the stream whose chain it is, or kNoStream
  };
  Owner NewOwner(const char* what, std::uint32_t stream = kNoStream) {
    owners_.push_back(OwnerInfo{what, stream});
    return static_cast<Owner>(owners_.size() - 1);
  }
  std::string Describe(Owner o) const {
    const OwnerInfo& info = owners_[o];
    std::string text = info.what;
    if (info.stream != kNoStream) text += " of stream " + Quoted(info.stream);
    return text;
  }

  // Marks sector (or mini sector) `s` as owned by `owner`; reports a sector owned twice or
  // a chain that loops, and returns false then.
  bool Claim(std::vector<Owner>& map, std::uint32_t s, Owner owner, const char* unit) {
    Owner& o = map[s];
    if (o == kNobody) {
      o = owner;
      return true;
    }
    if (o == owner)
      Fault("chain loops", Describe(owner) + " loops back to " + unit + " " + std::to_string(s));
    else
      Fault("sector owned twice", std::string(unit) + " " + std::to_string(s) +
                                      " owned twice: " + Describe(o) + " and " + Describe(owner));
    return false;
  }

  // Follows a FAT chain from `start`, claiming its sectors for `owner`. The sectors go into
  // *sectors when given. Returns the number of sectors followed; *ok is false when the chain
  // is broken (reported).
  std::uint32_t FollowChain(std::uint32_t start, Owner owner, std::vector<std::uint32_t>* sectors,
                            bool* ok) {
    *ok = true;
    std::uint32_t count = 0;
    std::uint32_t previous = kNoStream;
    for (std::uint32_t s = start; s != kEndOfChain; s = fat_[s]) {
      auto where = [&] {
        return Describe(owner) + (previous == kNoStream
                                      ? " starts at"
                                      : " goes from sector " + std::to_string(previous) + " to");
      };
      if (s > kMaxRegSect) {
        Fault("broken chain", where() + " " + SectorText(s));
        *ok = false;
        break;
      }
      if (s >= covered_) {
        Fault(
            "chain past the end",
            where() + " sector " + std::to_string(s) + ", past the end of the file (" +
                std::to_string(sector_count_) + " sectors" +
                (covered_ < sector_count_ ? ", " + std::to_string(covered_) + " in the FAT" : "") +
                ")");
        *ok = false;
        break;
      }
      if (!Claim(owner_, s, owner, "sector")) {
        *ok = false;
        break;
      }
      if (sectors != nullptr) sectors->push_back(s);
      ++count;
      previous = s;
    }
    return count;
  }

  // The same over the mini FAT, within the mini stream.
  std::uint32_t FollowMiniChain(std::uint32_t start, Owner owner, bool* ok) {
    *ok = true;
    std::uint32_t count = 0;
    std::uint32_t previous = kNoStream;
    for (std::uint32_t m = start; m != kEndOfChain; m = mini_fat_[m]) {
      auto where = [&] {
        return Describe(owner) + (previous == kNoStream ? " starts at"
                                                        : " goes from mini sector " +
                                                              std::to_string(previous) + " to");
      };
      if (m > kMaxRegSect) {
        Fault("broken chain", where() + " " + SectorText(m));
        *ok = false;
        break;
      }
      if (m >= mini_sector_count_ || m >= mini_fat_.size()) {
        Fault("chain past the end",
              where() + " mini sector " + std::to_string(m) + ", past the end of the " +
                  (m >= mini_fat_.size() ? "mini FAT (" + std::to_string(mini_fat_.size())
                                         : "mini stream (" + std::to_string(mini_sector_count_)) +
                  " mini sectors)");
        *ok = false;
        break;
      }
      if (!Claim(mini_owner_, m, owner, "mini sector")) {
        *ok = false;
        break;
      }
      ++count;
      previous = m;
    }
    return count;
  }

  // ---- the passes ----

  Status CheckAll() {
    if (!CheckHeader()) return read_fault_ ? Status::kReadFault : Status::kInvalidHeader;
    CheckFatSectors();
    if (read_fault_) return Status::kReadFault;
    if (!LoadDirectory()) return read_fault_ ? Status::kReadFault : Status::kOk;
    CheckTrees();
    LoadMiniFat();
    if (read_fault_) return Status::kReadFault;
    CheckStreams();
    Sweep();
    return read_fault_ ? Status::kReadFault : Status::kOk;
  }

  bool CheckHeader() {
    std::uint8_t raw[kHeaderSize];
    if (!ReadAt(0, raw, sizeof raw)) return false;
    info_.file_size = file_size_;
    if (!Ok(DecodeHeader(raw, std::min<std::uint64_t>(file_size_, kHeaderSize), &header_))) {
      Fault("header", "header: " + HeaderProblem(raw));
      return false;
    }
    sector_size_ = header_.sector_size();
    info_.major_version = header_.major_version;
    info_.minor_version = header_.minor_version;
    info_.sector_size = sector_size_;
    info_.mini_sector_size = kMiniSectorSize;

    std::uint64_t body = file_size_ > sector_size_ ? file_size_ - sector_size_ : 0;
    std::uint64_t sectors = (body + sector_size_ - 1) / sector_size_;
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
  std::string HeaderProblem(const std::uint8_t* raw) const {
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

  // The DIFAT: the FAT's sector numbers from the header and the DIFAT chain; then the FAT.
  void CheckFatSectors() {
    const std::uint32_t declared = header_.num_fat_sectors;
    const std::uint32_t per_sector = header_.entries_per_sector();
    std::vector<std::uint32_t> list;
    // Never more FAT sectors than the file has sectors: a header may claim anything.
    auto want_more = [&] { return list.size() < declared && list.size() <= sector_count_; };

    for (std::uint32_t i = 0; i < kHeaderDifatEntries; ++i) {
      std::uint32_t v = header_.difat[i];
      if (want_more())
        list.push_back(v);
      else if (v != kFreeSect)
        Warn("unused DIFAT slot", "header DIFAT slot " + std::to_string(i) + " holds " +
                                      SectorText(v) + " beyond the " + std::to_string(declared) +
                                      " FAT sectors");
    }

    owner_.assign(sector_count_, kNobody);
    owners_.assign(1, OwnerInfo{"nobody", kNoStream});
    const Owner difat_owner = difat_owner_ = NewOwner("DIFAT chain");
    std::vector<std::uint8_t> buf(sector_size_);
    std::uint32_t followed = 0;
    std::uint32_t s = header_.first_difat_sector;
    std::uint32_t previous = kNoStream;
    while ((followed < header_.num_difat_sectors || want_more()) && s <= kMaxRegSect) {
      if (s >= sector_count_) {
        Fault("chain past the end",
              "DIFAT chain " +
                  (previous == kNoStream ? std::string("starts at")
                                         : "goes from sector " + std::to_string(previous) + " to") +
                  " sector " + std::to_string(s) + ", past the end of the file");
        s = kEndOfChain;
        break;
      }
      if (!Claim(owner_, s, difat_owner, "sector")) {
        s = kEndOfChain;
        break;
      }
      difat_sectors_.push_back(s);
      ++followed;
      if (!ReadSector(s, buf.data())) return;
      for (std::uint32_t k = 0; k + 1 < per_sector; ++k) {
        std::uint32_t v = Load32(&buf[4 * k]);
        if (want_more())
          list.push_back(v);
        else if (v != kFreeSect && v != 0)
          Warn("unused DIFAT slot", "DIFAT sector " + std::to_string(s) + " slot " +
                                        std::to_string(k) + " holds " + SectorText(v) +
                                        " beyond the " + std::to_string(declared) + " FAT sectors");
      }
      previous = s;
      s = Load32(&buf[4 * (per_sector - 1)]);
    }
    info_.difat_sectors = followed;
    if (list.size() < declared)
      Fault("FAT count", "the header counts " + std::to_string(declared) +
                             " FAT sectors; the DIFAT lists " + std::to_string(list.size()));
    if (followed != header_.num_difat_sectors)
      Warn("DIFAT count", "the header counts " + std::to_string(header_.num_difat_sectors) +
                              " DIFAT sectors; the chain has " + std::to_string(followed));
    if (followed > 0 && s != kEndOfChain) {
      // Real writers end the chain with FREESECT or leave zero there; harmless.
      Warn("DIFAT end", "the DIFAT chain ends in " + SectorText(s) + " instead of ENDOFCHAIN");
    } else if (followed == 0 && header_.first_difat_sector != kEndOfChain &&
               header_.first_difat_sector != kFreeSect) {
      Warn("DIFAT end", "the header's first DIFAT sector is " +
                            SectorText(header_.first_difat_sector) +
                            " though no DIFAT sector is needed");
    }

    // The FAT covers entries_per_sector sectors per FAT sector; only the part over the
    // file's own sectors is kept.
    std::uint64_t coverage = static_cast<std::uint64_t>(list.size()) * per_sector;
    covered_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(coverage, sector_count_));
    fat_.assign(covered_, kFreeSect);
    if (covered_ < sector_count_)
      Warn("FAT coverage", "the FAT describes " + std::to_string(covered_) +
                               " sectors; the file has " + std::to_string(sector_count_) +
                               " (the rest cannot be used)");
    const Owner fat_owner = fat_owner_ = NewOwner("FAT");
    std::uint64_t zero_past_end = 0;
    std::uint64_t used_past_end = 0;
    for (std::uint32_t k = 0; k < list.size(); ++k) {
      std::uint32_t f = list[k];
      std::uint64_t first = static_cast<std::uint64_t>(k) * per_sector;
      if (f > kMaxRegSect || f >= sector_count_) {
        Fault("FAT sector", "FAT sector #" + std::to_string(k) + " is " + SectorText(f) +
                                ", not a sector of the file");
        continue;
      }
      if (owner_[f] == difat_owner && header_.major_version == kVersion4 && k + 1 == list.size() &&
          first >= sector_count_) {
        // One writer's version-4 files count one FAT sector too many and list the DIFAT
        // sector itself; it describes no sector of the file, so nothing reads it.
        Warn("FAT count", "the last FAT sector listed (" + std::to_string(f) +
                              ") is the DIFAT sector itself; the header counts one FAT sector "
                              "too many");
        quirk_sector_ = f;
        continue;
      }
      if (!Claim(owner_, f, fat_owner, "sector")) continue;
      fat_sectors_.push_back(f);
      if (!ReadSector(f, buf.data())) return;
      for (std::uint32_t e = 0; e < per_sector; ++e) {
        std::uint64_t sector = first + e;
        std::uint32_t v = Load32(&buf[4 * e]);
        if (sector < covered_) {
          fat_[sector] = v;
        } else if (v == 0) {
          ++zero_past_end;
        } else if (v != kFreeSect) {
          ++used_past_end;
        }
      }
    }
    info_.fat_sectors = static_cast<std::uint32_t>(fat_sectors_.size());
    if (zero_past_end > 0)
      Warn("FAT past the end", std::to_string(zero_past_end) +
                                   " FAT entries past the end of the file are zero instead of "
                                   "FREESECT");
    if (used_past_end > 0)
      Warn("FAT past the end", std::to_string(used_past_end) +
                                   " FAT entries past the end of the file are not FREESECT");
  }

  bool LoadDirectory() {
    if (header_.first_dir_sector == kEndOfChain) {
      Fault("directory", "the directory chain is empty: there is no root entry");
      return false;
    }
    Owner owner = NewOwner("directory chain");
    bool ok = false;
    std::vector<std::uint32_t> sectors;
    FollowChain(header_.first_dir_sector, owner, &sectors, &ok);
    info_.directory_sectors = static_cast<std::uint32_t>(sectors.size());
    if (header_.major_version == kVersion4 && header_.num_dir_sectors != sectors.size())
      Warn("directory count", "the header counts " + std::to_string(header_.num_dir_sectors) +
                                  " directory sectors; the chain has " +
                                  std::to_string(sectors.size()));
    if (header_.major_version == kVersion3 && header_.num_dir_sectors != 0)
      Warn("directory count", "header: a version-3 file with a directory sector count (" +
                                  std::to_string(header_.num_dir_sectors) + ")");
    if (sectors.empty()) return false;  // the broken chain is reported

    const std::uint32_t per_sector = sector_size_ / kDirEntrySize;
    entries_.resize(sectors.size() * per_sector);
    info_.directory_entries = static_cast<std::uint32_t>(entries_.size());
    std::vector<std::uint8_t> buf(sector_size_);
    for (std::size_t k = 0; k < sectors.size(); ++k) {
      if (!ReadSector(sectors[k], buf.data())) return false;
      for (std::uint32_t e = 0; e < per_sector; ++e)
        Decode(static_cast<std::uint32_t>(k * per_sector + e), &buf[e * kDirEntrySize]);
    }
    Entry& root = entries_[kRootId];
    if (root.type != kTypeRoot) {
      Fault("root entry", "entry 0 is not a root entry (type " + std::to_string(root.type) + ")");
      return false;
    }
    if (root.name != u"Root Entry")
      Warn("root entry",
           "the root entry is named '" + ShownName(root.name) + "' instead of 'Root Entry'");
    if (root.left != kNoStream || root.right != kNoStream)
      Warn("root entry", "the root entry has siblings (ignored)");
    return true;
  }

  void Decode(std::uint32_t id, const std::uint8_t* raw) {
    Entry& e = entries_[id];
    std::uint16_t name_length = Load16(raw + kDeNameLength);
    e.type = raw[kDeType];
    e.colour = raw[kDeColor];
    e.left = Load32(raw + kDeLeft);
    e.right = Load32(raw + kDeRight);
    e.child = Load32(raw + kDeChild);
    e.start = Load32(raw + kDeStartSector);
    e.size = Load64(raw + kDeSize);
    const std::string label = "entry " + std::to_string(id);

    if (e.type == kTypeUnused) {
      // Links of 0 or NOSTREAM are both common here; a name left behind is not.
      bool blank = name_length == 0;
      for (std::uint32_t i = 0; i < 64 && blank; ++i) blank = raw[kDeName + i] == 0;
      if (!blank) Warn("unused entry", label + " is unused but still holds a name");
      return;
    }
    if (e.type != kTypeStorage && e.type != kTypeStream && e.type != kTypeRoot) {
      if (e.type == 3 || e.type == 4)
        Warn("entry type", label + " has kind " + std::to_string(e.type) + ", which is kept as is");
      else
        Fault("entry type", label + " has the unknown type " + std::to_string(e.type));
    }
    if (e.type == kTypeRoot && id != kRootId)
      Fault("entry type", label + " is a second root entry");
    if (e.colour != kRed && e.colour != kBlack)
      Warn("colour", label + " has the colour " + std::to_string(e.colour));

    // The name: UTF-16LE, its length in bytes with the terminator.
    if (name_length > 64 || name_length % 2 != 0 || (name_length == 0 && id != kRootId)) {
      Fault("name", label + " has the name length " + std::to_string(name_length));
      name_length = std::min<std::uint16_t>(name_length & ~1u, 64);
    }
    std::uint32_t units = name_length >= 2 ? name_length / 2 - 1 : 0;
    for (std::uint32_t i = 0; i < units; ++i) {
      char16_t c = static_cast<char16_t>(Load16(raw + kDeName + 2 * i));
      if (c == 0) {
        Warn("name", label + ": its name ends before its length says");
        break;
      }
      e.name += c;
    }
    if (e.name.find_first_of(u"/\\:!") != std::u16string::npos)
      Warn("name", label + " ('" + ShownName(e.name) +
                       "'): the name holds '/', '\\', ':' or '!', which new names may not use");
    if (name_length >= 2 && units < 32 && Load16(raw + kDeName + 2 * units) != 0)
      Warn("name", label + " ('" + ShownName(e.name) + "'): the name is not zero-terminated");

    if (header_.major_version == kVersion3 && (e.size >> 32) != 0) {
      // Old writers left garbage in the high half; readers of version 3 ignore it.
      if (e.type == kTypeStream || e.type == kTypeRoot)
        Warn("size high bits", label + " ('" + ShownName(e.name) +
                                   "'): the high 32 bits of the size are not zero (ignored)");
      e.size &= 0xFFFFFFFFu;
    }
  }

  std::string PathOf(std::uint32_t id) const {
    if (id == kRootId) return "/";
    std::vector<std::uint32_t> chain;
    for (std::uint32_t i = id; i != kRootId && i != kNoStream && chain.size() <= entries_.size();
         i = entries_[i].parent)
      chain.push_back(i);
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (!path.empty()) path += '/';
      path += ShownName(entries_[*it].name);
    }
    return path;
  }
  std::string Quoted(std::uint32_t id) const { return "'" + PathOf(id) + "'"; }
  std::string KindOf(std::uint32_t id) const {
    std::uint8_t t = entries_[id].type;
    return id == kRootId       ? "root"
           : t == kTypeStream  ? "stream"
           : t == kTypeStorage ? "storage"
                               : "element";
  }

  // Walks every storage's tree from the root: ids in range, no entry reached twice, the
  // search order, and the red-black shape (warnings only: readers must not rely on it).
  void CheckTrees() {
    entries_[kRootId].reached = true;
    std::vector<std::uint32_t> storages{kRootId};
    while (!storages.empty()) {
      std::uint32_t sid = storages.back();
      storages.pop_back();
      std::vector<std::uint32_t> in_order;
      std::vector<std::uint32_t> pre_order;
      WalkTree(sid, &in_order, &pre_order);
      for (std::size_t i = 1; i < in_order.size(); ++i) {
        const Entry& a = entries_[in_order[i - 1]];
        const Entry& b = entries_[in_order[i]];
        int c = CompareNames(a.name, b.name);
        if (c == 0)
          Fault("tree order", KindOf(sid) + " " + Quoted(sid) + " holds two elements named '" +
                                  ShownName(b.name) + "' (the names compare equal)");
        else if (c > 0)
          Fault("tree order", KindOf(sid) + " " + Quoted(sid) + ": its tree is out of order ('" +
                                  ShownName(a.name) + "' before '" + ShownName(b.name) +
                                  "'), so lookups miss elements");
      }
      CheckRedBlack(sid, pre_order);
      for (std::uint32_t id : in_order) {
        Entry& e = entries_[id];
        if (e.type == kTypeStorage) {
          storages.push_back(id);
        } else {
          if (e.type == kTypeStream)
            ++info_.streams;
          else
            ++info_.other_elements;
          if (e.child != kNoStream)
            Warn("stream child", KindOf(id) + " " + Quoted(id) + " has a child id (ignored)");
        }
        if (e.type == kTypeStorage) ++info_.storages;
      }
    }
    for (std::uint32_t id = 1; id < entries_.size(); ++id) {
      const Entry& e = entries_[id];
      if (e.type != kTypeUnused && !e.reached)
        Fault("unreachable entry", "entry " + std::to_string(id) + " ('" + ShownName(e.name) +
                                       "') is in use but no storage reaches it");
    }
  }

  // Accepts the link `id` from entry `from` of storage `sid`: in range, in use, not reached
  // before. A rejected link is reported and cut (set to NOSTREAM) so later passes ignore it.
  bool Accept(std::uint32_t sid, std::uint32_t from, const char* link, std::uint32_t& id) {
    if (id == kNoStream) return false;
    // Built only for a fault: a path costs the depth of the entry, and a healthy deep file
    // would otherwise pay it for every link.
    auto source = [&] {
      return from == sid ? KindOf(sid) + " " + Quoted(sid) + ": its child id"
                         : KindOf(from) + " " + Quoted(from) + ": its " + link + " id";
    };
    if (id >= entries_.size()) {
      Fault("entry id", source() + " " + std::to_string(id) + " is out of range (" +
                            std::to_string(entries_.size()) + " entries)");
    } else if (entries_[id].reached) {
      Fault("entry reached twice", source() + " " + std::to_string(id) + " ('" +
                                       ShownName(entries_[id].name) +
                                       "') leads to an entry reached already (a cycle, or an "
                                       "entry in two trees)");
    } else if (entries_[id].type == kTypeUnused || id == kRootId) {
      Fault("entry id", source() + " " + std::to_string(id) + " leads to an unused entry");
    } else {
      entries_[id].reached = true;
      entries_[id].parent = sid;
      return true;
    }
    id = kNoStream;
    return false;
  }

  void WalkTree(std::uint32_t sid, std::vector<std::uint32_t>* in_order,
                std::vector<std::uint32_t>* pre_order) {
    std::uint32_t top = entries_[sid].child;
    if (!Accept(sid, sid, "child", entries_[sid].child)) return;
    // In-order without recursion: degenerate trees can be as deep as the directory is long.
    std::vector<std::uint32_t> stack;
    std::uint32_t node = top;
    pre_order->push_back(node);
    while (node != kNoStream || !stack.empty()) {
      while (node != kNoStream) {
        stack.push_back(node);
        std::uint32_t& left = entries_[node].left;
        node = Accept(sid, node, "left sibling", left) ? left : kNoStream;
        if (node != kNoStream) pre_order->push_back(node);
      }
      node = stack.back();
      stack.pop_back();
      in_order->push_back(node);
      std::uint32_t& right = entries_[node].right;
      node = Accept(sid, node, "right sibling", right) ? right : kNoStream;
      if (node != kNoStream) pre_order->push_back(node);
    }
  }

  void CheckRedBlack(std::uint32_t sid, const std::vector<std::uint32_t>& pre_order) {
    if (pre_order.empty()) return;
    std::string problem;
    if (entries_[pre_order.front()].colour == kRed) problem = "its root is red";
    // Children come after their parent in pre-order, so walking it backwards sees both
    // children's black heights before the parent's.
    std::map<std::uint32_t, std::uint32_t> height;
    auto h = [&](std::uint32_t id) { return id == kNoStream ? 1u : height[id]; };
    bool red_red = false;
    bool uneven = false;
    for (auto it = pre_order.rbegin(); it != pre_order.rend(); ++it) {
      const Entry& e = entries_[*it];
      std::uint32_t l = h(e.left);
      std::uint32_t r = h(e.right);
      if (l != r) uneven = true;
      if (e.colour == kRed && ((e.left != kNoStream && entries_[e.left].colour == kRed) ||
                               (e.right != kNoStream && entries_[e.right].colour == kRed)))
        red_red = true;
      height[*it] = std::max(l, r) + (e.colour == kRed ? 0 : 1);
    }
    if (red_red) problem += std::string(problem.empty() ? "" : ", ") + "a red node has a red child";
    if (uneven)
      problem +=
          std::string(problem.empty() ? "" : ", ") + "paths hold different numbers of black nodes";
    if (!problem.empty())
      Warn("red-black", KindOf(sid) + " " + Quoted(sid) +
                            ": its tree is not a valid red-black tree (" + problem + ")");
  }

  void LoadMiniFat() {
    const Entry& root = entries_[kRootId];
    Owner owner = NewOwner("mini FAT chain");
    std::vector<std::uint32_t> sectors;
    bool ok = true;
    if (header_.first_mini_fat_sector == kFreeSect && header_.num_mini_fat_sectors == 0)
      Warn("mini FAT count", "the header's first mini FAT sector is FREESECT, not ENDOFCHAIN");
    else if (header_.first_mini_fat_sector != kEndOfChain)
      FollowChain(header_.first_mini_fat_sector, owner, &sectors, &ok);
    info_.mini_fat_sectors = static_cast<std::uint32_t>(sectors.size());
    if (ok && sectors.size() != header_.num_mini_fat_sectors)
      Warn("mini FAT count", "the header counts " + std::to_string(header_.num_mini_fat_sectors) +
                                 " mini FAT sectors; the chain has " +
                                 std::to_string(sectors.size()));
    const std::uint32_t per_sector = header_.entries_per_sector();
    mini_fat_.assign(sectors.size() * per_sector, kFreeSect);
    std::vector<std::uint8_t> buf(sector_size_);
    for (std::size_t k = 0; k < sectors.size(); ++k) {
      if (!ReadSector(sectors[k], buf.data())) return;
      for (std::uint32_t e = 0; e < per_sector; ++e)
        mini_fat_[k * per_sector + e] = Load32(&buf[4 * e]);
    }

    // The mini stream: the root entry's data, in regular sectors.
    info_.mini_stream_size = root.size;
    Owner stream_owner = NewOwner("mini stream (the root entry's chain)");
    std::uint64_t need = (root.size + sector_size_ - 1) / sector_size_;
    std::uint32_t have = 0;
    if (root.size == 0) {
      if (root.start != kEndOfChain && root.start != kFreeSect)
        Warn("mini stream", "the root entry has no mini stream but starts at sector " +
                                SectorText(root.start) + " (ignored)");
    } else {
      have = FollowChain(root.start, stream_owner, nullptr, &ok);
      if (have < need)
        Fault("chain length", "the mini stream's size " + std::to_string(root.size) + " needs " +
                                  std::to_string(need) + " sectors; its chain has " +
                                  std::to_string(have));
      else if (ok && have > need)
        Warn("chain length", "the mini stream's chain has " + std::to_string(have) +
                                 " sectors; its size " + std::to_string(root.size) + " needs " +
                                 std::to_string(need));
    }
    std::uint64_t usable = std::min<std::uint64_t>(root.size, std::uint64_t{have} * sector_size_);
    mini_sector_count_ = static_cast<std::uint32_t>(
        std::min<std::uint64_t>((usable + kMiniSectorSize - 1) / kMiniSectorSize, kMaxRegSect));
    mini_owner_.assign(std::min<std::size_t>(mini_sector_count_, mini_fat_.size()), kNobody);
  }

  void CheckStreams() {
    for (std::uint32_t id = 1; id < entries_.size(); ++id) {
      const Entry& e = entries_[id];
      if (!e.reached) continue;
      if (e.type == kTypeStorage) {
        if (e.size != 0 || (e.start != 0 && e.start != kEndOfChain && e.start != kFreeSect))
          Warn("storage sector", "storage " + Quoted(id) + " has start sector " +
                                     SectorText(e.start) + " and size " + std::to_string(e.size) +
                                     " (ignored)");
        continue;
      }
      if (e.type != kTypeStream) continue;
      if (e.size == 0) {
        if (e.start != kEndOfChain && e.start != kFreeSect)
          Warn("empty stream", "stream " + Quoted(id) + " is empty but starts at " +
                                   SectorText(e.start) + " (ignored)");
        continue;
      }
      bool mini = e.size < header_.mini_stream_cutoff;
      Owner owner = NewOwner(mini ? "mini FAT chain" : "FAT chain", id);
      bool ok = true;
      std::uint64_t unit = mini ? kMiniSectorSize : sector_size_;
      std::uint64_t need = (e.size + unit - 1) / unit;
      std::uint32_t have =
          mini ? FollowMiniChain(e.start, owner, &ok) : FollowChain(e.start, owner, nullptr, &ok);
      if (have < need || (ok && have > need))
        Fault("chain length", "stream " + Quoted(id) + ": its size " + std::to_string(e.size) +
                                  " needs " + std::to_string(need) +
                                  (mini ? " mini sectors" : " sectors") + "; its chain has " +
                                  (ok ? "" : "at least ") + std::to_string(have));
    }
  }

  // Every sector's FAT entry against its owner: FAT and DIFAT sectors marked as such,
  // sectors that are allocated but owned by nothing (orphans, a warning: space is lost,
  // nothing is unreadable), and the same for mini sectors.
  void Sweep() {
    // The range-lock sector of a version-4 file over 2 GiB: allocated, never data.
    std::uint32_t range_lock = kNoStream;
    if (header_.major_version == kVersion4) {
      std::uint64_t s = (kRangeLockOffset >> header_.sector_shift) - 1;
      if (s < covered_) range_lock = static_cast<std::uint32_t>(s);
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> orphans;  // runs: first, count
    for (std::uint32_t s = 0; s < covered_; ++s) {
      std::uint32_t v = fat_[s];
      Owner o = owner_[s];
      if (v == kFreeSect) ++info_.free_sectors;
      if (s == range_lock) {
        if (o != kNobody)
          Fault("range lock", "sector " + std::to_string(s) +
                                  " covers the range-lock bytes but belongs to " + Describe(o));
        else if (v != kEndOfChain)
          Warn("range lock", "the range-lock sector " + std::to_string(s) + " is marked " +
                                 SectorText(v) + " instead of ENDOFCHAIN");
        continue;
      }
      if (s == quirk_sector_) continue;
      if (o == difat_owner_) {
        if (v != kDifSect)
          Fault("marking", "DIFAT sector " + std::to_string(s) + " is marked " + SectorText(v) +
                               " in the FAT instead of DIFSECT");
      } else if (o == fat_owner_) {
        if (v != kFatSect)
          Fault("marking", "FAT sector " + std::to_string(s) + " is marked " + SectorText(v) +
                               " in the FAT instead of FATSECT");
      } else if (o == kNobody && v != kFreeSect) {
        if (!orphans.empty() && orphans.back().first + orphans.back().second == s)
          ++orphans.back().second;
        else
          orphans.emplace_back(s, 1);
      }
    }
    for (const auto& [first, count] : orphans)
      Warn("orphaned sectors", (count == 1 ? "sector " + std::to_string(first)
                                           : "sectors " + std::to_string(first) + "-" +
                                                 std::to_string(first + count - 1)) +
                                   " allocated in the FAT but owned by nothing (space lost)");

    orphans.clear();
    for (std::uint32_t m = 0; m < mini_fat_.size(); ++m) {
      bool inside = m < mini_owner_.size();
      if (mini_fat_[m] == kFreeSect || (inside && mini_owner_[m] != kNobody)) continue;
      if (!orphans.empty() && orphans.back().first + orphans.back().second == m)
        ++orphans.back().second;
      else
        orphans.emplace_back(m, 1);
    }
    for (const auto& [first, count] : orphans)
      Warn("orphaned sectors", (count == 1 ? "mini sector " + std::to_string(first)
                                           : "mini sectors " + std::to_string(first) + "-" +
                                                 std::to_string(first + count - 1)) +
                                   " allocated in the mini FAT but owned by nothing (space lost)");
  }

  int fd_;
  std::uint64_t file_size_;
  StgCheckReport* report_;
  StgFileInfo info_;
  bool read_fault_ = false;

  struct Count {
    std::size_t count = 0;
    Severity severity = Severity::kWarning;
  };
  std::map<std::string, Count> counts_;

  Header header_;
  std::uint32_t sector_size_ = 512;
  std::uint32_t sector_count_ = 0;  // sectors after the header, a partial last one included
  std::uint32_t covered_ = 0;       // of those, the ones the FAT describes
  std::vector<std::uint32_t> fat_;  // one entry per covered sector
  std::vector<std::uint32_t> fat_sectors_;
  std::vector<std::uint32_t> difat_sectors_;
  std::uint32_t quirk_sector_ = kNoStream;
  std::vector<Owner> owner_;  // per sector
  Owner difat_owner_ = kNobody;
  Owner fat_owner_ = kNobody;
  std::vector<OwnerInfo> owners_;  // by Owner
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> mini_fat_;
  std::uint32_t mini_sector_count_ = 0;
  std::vector<Owner> mini_owner_;  // per mini sector inside the mini stream
};

}  // namespace

Status CheckFile(const std::string& path, StgFileInfo* info, StgCheckReport* report) {
  if (report != nullptr) report->findings.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    switch (errno) {
      case ENOENT: {
        // A missing folder on the way is a different failure from a missing file.
        std::string folder = path.substr(0, path.find_last_of('/') + 1);
        struct stat st;
        if (!folder.empty() && ::stat(folder.c_str(), &st) != 0) return Status::kPathNotFound;
        return Status::kNotFound;
      }
      case ENOTDIR:
        return Status::kPathNotFound;
      case EACCES:
      case EPERM:
        return Status::kAccessDenied;
      default:
        return Status::kReadFault;
    }
  }
  struct stat st;
  Status s = Status::kReadFault;
  if (::fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      s = Status::kAccessDenied;
    } else {
      Checker checker(fd, static_cast<std::uint64_t>(st.st_size), report);
      s = checker.Run(info);
    }
  }
  ::close(fd);
  return s;
}

}  // namespace cf

namespace {

HRESULT ToHresult(cf::Status s) {
  switch (s) {
    case cf::Status::kOk:
      return S_OK;
    case cf::Status::kNotFound:
      return STG_E_FILENOTFOUND;
    case cf::Status::kPathNotFound:
      return STG_E_PATHNOTFOUND;
    case cf::Status::kAccessDenied:
      return STG_E_ACCESSDENIED;
    case cf::Status::kInvalidHeader:
      return STG_E_INVALIDHEADER;
    default:
      return STG_E_READFAULT;
  }
}

}  // namespace

HRESULT StgReadFileInfo(const char16_t* name, StgFileInfo* info) {
  if (name == nullptr || info == nullptr) return STG_E_INVALIDPOINTER;
  *info = StgFileInfo{};
  return ToHresult(cf::CheckFile(Utf16ToUtf8(name), info, nullptr));
}

HRESULT StgCheckFile(const char16_t* name, StgCheckReport* report) {
  if (name == nullptr || report == nullptr) return STG_E_INVALIDPOINTER;
  return ToHresult(cf::CheckFile(Utf16ToUtf8(name), nullptr, report));
}
