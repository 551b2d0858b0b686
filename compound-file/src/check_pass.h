// The checker's inside, shared by its files: the pass over the file as one class. Each
// file holds one part of the check: checker.cpp the findings, the reading and the chains
// (and the entry point), check_header.cpp the header, check_tables.cpp the FAT, DIFAT,
// mini FAT and the final sweep over every sector, check_directory.cpp the entries, the
// trees and the streams' chains.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "compound-file/inspect.h"
#include "format.h"
#include "header.h"
#include "status.h"

namespace cf {
namespace check {

using Severity = StgCheckSeverity;

// Who owns a sector (or a mini sector): an index into Checker::owners_, 0 for nobody.
using Owner = std::uint32_t;
constexpr Owner kNobody = 0;

// At most this many findings of one kind are listed one by one; the rest are counted, so a
// badly damaged big file gives a readable report (and bounded memory).
constexpr std::size_t kFindingsPerKind = 20;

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

// A sector number in hex, and with special values by their names; a name as the tool
// writes it.
std::string Hex32(std::uint32_t v);
std::string SectorText(std::uint32_t s);
std::string ShownName(std::u16string_view name);

class Checker {
 public:
  Checker(int fd, std::uint64_t file_size, StgCheckReport* report)
      : fd_(fd), file_size_(file_size), report_(report) {}

  Status Run(StgFileInfo* info);

 private:
  // ---- findings ----

  void Add(Severity severity, const char* kind, std::string message);
  void Fault(const char* kind, std::string message) {
    Add(Severity::kFault, kind, std::move(message));
  }
  void Warn(const char* kind, std::string message) {
    Add(Severity::kWarning, kind, std::move(message));
  }
  void FlushCounts();

  // ---- reading ----

  // Reads `n` bytes at `offset`; what lies past the end of the file reads as zeros.
  bool ReadAt(std::uint64_t offset, std::uint8_t* buf, std::size_t n);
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
  std::string Describe(Owner o) const;

  // Marks sector (or mini sector) `s` as owned by `owner`; reports a sector owned twice or
  // a chain that loops, and returns false then.
  bool Claim(std::vector<Owner>& map, std::uint32_t s, Owner owner, const char* unit);

  // Follows a FAT chain from `start`, claiming its sectors for `owner`. The sectors go into
  // *sectors when given. Returns the number of sectors followed; *ok is false when the chain
  // is broken (reported).
  std::uint32_t FollowChain(std::uint32_t start, Owner owner, std::vector<std::uint32_t>* sectors,
                            bool* ok);

  // The same over the mini FAT, within the mini stream.
  std::uint32_t FollowMiniChain(std::uint32_t start, Owner owner, bool* ok);

  // ---- the passes ----

  Status CheckAll();

  bool CheckHeader();

  // Why DecodeHeader refused the header, in words.
  std::string HeaderProblem(const std::uint8_t* raw) const;

  // The DIFAT: the FAT's sector numbers from the header and the DIFAT chain; then the FAT.
  void CheckFatSectors();

  bool LoadDirectory();

  void Decode(std::uint32_t id, const std::uint8_t* raw);

  std::string PathOf(std::uint32_t id) const;
  std::string Quoted(std::uint32_t id) const {
    std::string out(1, '\'');
    out += PathOf(id);
    out += '\'';
    return out;
  }
  std::string KindOf(std::uint32_t id) const;

  // Walks every storage's tree from the root: ids in range, no entry reached twice, the
  // search order, and the red-black shape (warnings only: readers must not rely on it).
  void CheckTrees();

  // Accepts the link `id` from entry `from` of storage `sid`: in range, in use, not reached
  // before. A rejected link is reported and cut (set to NOSTREAM) so later passes ignore it.
  bool Accept(std::uint32_t sid, std::uint32_t from, const char* link, std::uint32_t& id);

  void WalkTree(std::uint32_t sid, std::vector<std::uint32_t>* in_order,
                std::vector<std::uint32_t>* pre_order);

  void CheckRedBlack(std::uint32_t sid, const std::vector<std::uint32_t>& pre_order);

  void LoadMiniFat();

  void CheckStreams();

  // Every sector's FAT entry against its owner: FAT and DIFAT sectors marked as such,
  // sectors that are allocated but owned by nothing (orphans, a warning: space is lost,
  // nothing is unreadable), and the same for mini sectors.
  void Sweep();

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

}  // namespace check
}  // namespace cf
