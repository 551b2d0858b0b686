// The consistency check: the findings, the reading, the chains; the entry point, which
// runs the passes (see check_pass.h) over one committed state of the file.
#include "checker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "byte_order.h"
#include "check_pass.h"
#include "platform/utf8.h"

namespace cf {
namespace check {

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

Status Checker::Run(StgFileInfo* info) {
  Status s = CheckAll();
  FlushCounts();
  if (info != nullptr) *info = info_;
  return s;
}

void Checker::Add(Severity severity, const char* kind, std::string message) {
  std::size_t& n = counts_[kind].count;
  counts_[kind].severity = severity;
  if (++n <= kFindingsPerKind && report_ != nullptr)
    report_->findings.push_back(StgCheckFinding{severity, std::move(message)});
}

void Checker::FlushCounts() {
  if (report_ == nullptr) return;
  for (const auto& [kind, c] : counts_) {
    if (c.count > kFindingsPerKind)
      report_->findings.push_back(StgCheckFinding{
          c.severity,
          std::to_string(c.count - kFindingsPerKind) + " more like the above: " + kind});
  }
}

// Reads `n` bytes at `offset`; what lies past the end of the file reads as zeros.
bool Checker::ReadAt(std::uint64_t offset, std::uint8_t* buf, std::size_t n) {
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

std::string Checker::Describe(Owner o) const {
  const OwnerInfo& info = owners_[o];
  std::string text = info.what;
  if (info.stream != kNoStream) text += " of stream " + Quoted(info.stream);
  return text;
}

// Marks sector (or mini sector) `s` as owned by `owner`; reports a sector owned twice or
// a chain that loops, and returns false then.
bool Checker::Claim(std::vector<Owner>& map, std::uint32_t s, Owner owner, const char* unit) {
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
std::uint32_t Checker::FollowChain(std::uint32_t start, Owner owner,
                                   std::vector<std::uint32_t>* sectors, bool* ok) {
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
      Fault("chain past the end",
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
std::uint32_t Checker::FollowMiniChain(std::uint32_t start, Owner owner, bool* ok) {
  *ok = true;
  std::uint32_t count = 0;
  std::uint32_t previous = kNoStream;
  for (std::uint32_t m = start; m != kEndOfChain; m = mini_fat_[m]) {
    auto where = [&] {
      return Describe(owner) + (previous == kNoStream
                                    ? " starts at"
                                    : " goes from mini sector " + std::to_string(previous) + " to");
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

Status Checker::CheckAll() {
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

}  // namespace check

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
  // A writer may commit while the check reads: the check counts only when the header's
  // commit counter is the same before and after it; otherwise it runs again, a few times.
  auto counter = [fd](std::uint32_t* out) {
    std::uint8_t bytes[4];
    if (::pread(fd, bytes, sizeof bytes, kHdrTransactionSignature) != sizeof bytes) return false;
    *out = Load32(bytes);
    return true;
  };
  Status s = Status::kInUse;
  for (int attempt = 0; attempt < 5 && s == Status::kInUse; ++attempt) {
    if (attempt > 0) ::usleep(1000u << attempt);
    if (report != nullptr) report->findings.clear();
    struct stat st;
    std::uint32_t before = 0, after = 0;
    const bool counted = counter(&before);
    if (::fstat(fd, &st) != 0) {
      s = Status::kReadFault;
    } else if (S_ISDIR(st.st_mode)) {
      s = Status::kAccessDenied;
    } else {
      check::Checker checker(fd, static_cast<std::uint64_t>(st.st_size), report);
      s = checker.Run(info);
      if (counted && (!counter(&after) || after != before)) s = Status::kInUse;
    }
  }
  ::close(fd);
  if (s == Status::kInUse && report != nullptr) report->findings.clear();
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
    case cf::Status::kInUse:
      return STG_E_INUSE;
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
