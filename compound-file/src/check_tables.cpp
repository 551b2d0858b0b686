// The allocation tables: the DIFAT and the FAT, the mini FAT and the mini stream, and the
// final sweep of every sector's FAT entry against its owner.
#include <algorithm>

#include "byte_order.h"
#include "check_pass.h"
#include "sectors.h"

namespace cf {
namespace check {

// The DIFAT: the FAT's sector numbers from the header and the DIFAT chain; then the FAT.
void Checker::CheckFatSectors() {
  const std::uint32_t declared = header_.num_fat_sectors;
  const std::uint32_t per_sector = header_.entries_per_sector();
  // FAT sector numbers in table order: the position in this list, not the sector number, decides
  // which sectors an entry describes.
  std::vector<std::uint32_t> list;
  // Never more FAT sectors than the file has sectors: a header may claim anything.
  auto want_more = [&] { return list.size() < declared && list.size() <= sector_count_; };

  for (std::uint32_t i = 0; i < kHeaderDifatEntries; ++i) {
    std::uint32_t v = header_.difat[i];
    // The first `declared` slots are taken as they stand, FREESECT included; a bad number is
    // reported when the FAT is loaded below. The list also stops growing at sector_count_ + 1
    // entries, so a 10-sector file that declares a million FAT sectors yields at most 11.
    if (want_more())
      list.push_back(v);
    else if (v != kFreeSect)
      Warn("unused DIFAT slot", "header DIFAT slot " + std::to_string(i) + " holds " +
                                    SectorText(v) + " beyond the " + std::to_string(declared) +
                                    " FAT sectors");
  }

  owner_.assign(sector_count_, kNobody);
  // Slot 0 is filled first so that kNobody stays 0 and the first NewOwner call returns 1.
  owners_.assign(1, OwnerInfo{"nobody", kNoStream});
  const Owner difat_owner = difat_owner_ = NewOwner("DIFAT chain");
  std::vector<std::uint8_t> buf(sector_size_);
  std::uint32_t followed = 0;
  std::uint32_t s = header_.first_difat_sector;
  std::uint32_t previous = kNoStream;
  // Goes on past the declared DIFAT count while FAT numbers are still wanted, and past a full list
  // while declared DIFAT sectors remain. Claim refuses a sector seen before, so even a looping
  // chain ends after at most sector_count_ rounds.
  while ((followed < header_.num_difat_sectors || want_more()) && s <= kMaxRegSect) {
    if (s >= sector_count_) {
      Fault("chain past the end",
            "DIFAT chain " +
                (previous == kNoStream ? std::string("starts at")
                                       : "goes from sector " + std::to_string(previous) + " to") +
                " sector " + std::to_string(s) + ", past the end of the file");
      // The fault is already reported; ENDOFCHAIN here keeps the "DIFAT end" warning below from
      // repeating it.
      s = kEndOfChain;
      break;
    }
    if (!Claim(owner_, s, difat_owner, "sector")) {
      s = kEndOfChain;
      break;
    }
    difat_sectors_.push_back(s);
    ++followed;
    // ReadAt has set read_fault_, which CheckAll tests right after this pass, so the half-built
    // tables are not used.
    if (!ReadSector(s, buf.data())) return;
    // The last slot of a DIFAT sector is the link to the next one, not a FAT sector number: with
    // 128 slots, 0 to 126 are numbers and 127 is the link.
    for (std::uint32_t k = 0; k + 1 < per_sector; ++k) {
      std::uint32_t v = Load32(&buf[4 * k]);
      // Beyond the declared count zero passes as unused too, unlike in the header's slots.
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
  // Also reached when both counts were satisfied but the link still names a regular sector.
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
  // Two FAT sectors of 128 entries cover 256 sectors; in a file of 200, covered_ is 200 and the
  // other 56 entries are only counted below.
  covered_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(coverage, sector_count_));
  // Entries of a FAT sector that is skipped below stay FREESECT, so a chain that runs into them is
  // reported as broken and Sweep counts them as free.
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
    // Taken from the list position, so a skipped FAT sector leaves a gap and does not shift the
    // later ones: with 128 entries, k = 2 describes sectors 256 to 383 whatever became of k = 1.
    std::uint64_t first = static_cast<std::uint64_t>(k) * per_sector;
    if (f > kMaxRegSect || f >= sector_count_) {
      Fault("FAT sector", "FAT sector #" + std::to_string(k) + " is " + SectorText(f) +
                              ", not a sector of the file");
      continue;
    }
    // Has to come before Claim, which would report this sector as owned twice. The last test makes
    // sure no sector of the file loses its entry.
    if (owner_[f] == difat_owner && header_.major_version == kVersion4 && k + 1 == list.size() &&
        first >= sector_count_) {
      // One writer's version-4 files count one FAT sector too many and list the DIFAT
      // sector itself; it describes no sector of the file, so nothing reads it.
      Warn("FAT count", "the last FAT sector listed (" + std::to_string(f) +
                            ") is the DIFAT sector itself; the header counts one FAT sector "
                            "too many");
      // The sector stays owned by the DIFAT chain; Sweep skips its marking check.
      quirk_sector_ = f;
      continue;
    }
    // A FAT sector listed twice is loaded only for its first position.
    if (!Claim(owner_, f, fat_owner, "sector")) continue;
    fat_sectors_.push_back(f);
    if (!ReadSector(f, buf.data())) return;
    for (std::uint32_t e = 0; e < per_sector; ++e) {
      std::uint64_t sector = first + e;
      std::uint32_t v = Load32(&buf[4 * e]);
      // Entries fall outside covered_ only when the FAT reaches beyond the file, since covered_
      // otherwise equals the full coverage. FREESECT is the expected filler there and is passed
      // over silently.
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
    Warn("FAT past the end",
         std::to_string(used_past_end) + " FAT entries past the end of the file are not FREESECT");
}

// Loads the mini FAT through its regular FAT chain, then measures the mini stream from the root
// entry. It needs fat_ and the directory entries in place, and it sets the limits that
// FollowMiniChain tests.
void Checker::LoadMiniFat() {
  const Entry& root = entries_[kRootId];
  Owner owner = NewOwner("mini FAT chain");
  std::vector<std::uint32_t> sectors;
  bool ok = true;
  // FREESECT with a count of zero is taken as an empty mini FAT; FollowChain would call it a
  // broken chain. With a nonzero count it does go there and is a fault.
  if (header_.first_mini_fat_sector == kFreeSect && header_.num_mini_fat_sectors == 0)
    Warn("mini FAT count", "the header's first mini FAT sector is FREESECT, not ENDOFCHAIN");
  else if (header_.first_mini_fat_sector != kEndOfChain)
    FollowChain(header_.first_mini_fat_sector, owner, &sectors, &ok);
  info_.mini_fat_sectors = static_cast<std::uint32_t>(sectors.size());
  // A broken chain is already reported, so its short count is not compared.
  if (ok && sectors.size() != header_.num_mini_fat_sectors)
    Warn("mini FAT count", "the header counts " + std::to_string(header_.num_mini_fat_sectors) +
                               " mini FAT sectors; the chain has " +
                               std::to_string(sectors.size()));
  const std::uint32_t per_sector = header_.entries_per_sector();
  // Entries follow chain order: with 128 per sector, entry 5 of the second sector describes mini
  // sector 133.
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
  std::uint64_t need = SectorsFor(root.size, sector_size_);
  std::uint32_t have = 0;
  // The start of an empty mini stream is not followed, so nothing is claimed for it; sectors
  // allocated there show up as orphans in Sweep unless something else owns them.
  if (root.size == 0) {
    if (root.start != kEndOfChain && root.start != kFreeSect)
      Warn("mini stream", "the root entry has no mini stream but starts at sector " +
                              SectorText(root.start) + " (ignored)");
  } else {
    have = FollowChain(root.start, stream_owner, nullptr, &ok);
    // Too short is a fault even after a broken chain, as data is missing; too long is a warning,
    // and only for a chain followed to its end.
    if (have < need)
      Fault("chain length", "the mini stream's size " + std::to_string(root.size) + " needs " +
                                std::to_string(need) + " sectors; its chain has " +
                                std::to_string(have));
    else if (ok && have > need)
      Warn("chain length", "the mini stream's chain has " + std::to_string(have) +
                               " sectors; its size " + std::to_string(root.size) + " needs " +
                               std::to_string(need));
  }
  // Only bytes that have both a size and a sector behind them count. A size of 1000 with one
  // 512-byte sector gives 512 usable bytes, or 8 mini sectors of 64; with two sectors it gives
  // 1000 bytes, or 16, the last one partial.
  std::uint64_t usable = std::min<std::uint64_t>(root.size, std::uint64_t{have} * sector_size_);
  mini_sector_count_ = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(SectorsFor(usable, kMiniSectorSize), kMaxRegSect));
  // The smaller of the two limits is enough: FollowMiniChain rejects a number beyond either one
  // before Claim indexes this map.
  mini_owner_.assign(std::min<std::size_t>(mini_sector_count_, mini_fat_.size()), kNobody);
}

// Every sector's FAT entry against its owner: FAT and DIFAT sectors marked as such,
// sectors that are allocated but owned by nothing (orphans, a warning: space is lost,
// nothing is unreadable), and the same for mini sectors.
void Checker::Sweep() {
  // The range-lock sector of a version-4 file over 2 GiB: allocated, never data.
  std::uint32_t range_lock = kNoStream;
  if (header_.major_version == kVersion4) {
    // Minus one because the header fills the first sector-sized block. If the file does not reach
    // that far, range_lock keeps a value that no s below covered_ can equal.
    std::uint64_t s = (kRangeLockOffset >> header_.sector_shift) - 1;
    if (s < covered_) range_lock = static_cast<std::uint32_t>(s);
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> orphans;  // runs: first, count
  for (std::uint32_t s = 0; s < covered_; ++s) {
    std::uint32_t v = fat_[s];
    Owner o = owner_[s];
    // Counted before the special cases below, so the range-lock sector and the quirk sector are
    // included if marked free.
    if (v == kFreeSect) ++info_.free_sectors;
    if (s == range_lock) {
      if (o != kNobody)
        Fault("range lock", "sector " + std::to_string(s) +
                                " covers the range-lock bytes but belongs to " + Describe(o));
      else if (v != kEndOfChain)
        Warn("range lock", "the range-lock sector " + std::to_string(s) + " is marked " +
                               SectorText(v) + " instead of ENDOFCHAIN");
      // Having no owner is right for this sector; without the skip it would be listed as an
      // orphan.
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
      // Neighbours are joined into runs: orphans 7, 8, 9 and 12 become (7, 3) and (12, 1),
      // reported as "sectors 7-9" and "sector 12". The limit on listed findings thus counts runs,
      // not sectors.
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
    // mini_owner_ can be shorter than the mini FAT. An entry beyond it has no possible owner, so
    // it is an orphan unless it is FREESECT.
    bool inside = m < mini_owner_.size();
    if (mini_fat_[m] == kFreeSect || (inside && mini_owner_[m] != kNobody)) continue;
    if (!orphans.empty() && orphans.back().first + orphans.back().second == m)
      ++orphans.back().second;
    else
      orphans.emplace_back(m, 1);
  }
  // Shares its kind, and so its limit of 20, with the regular sectors: after 15 runs there, 10
  // runs here list 5 and leave 5 to the closing count.
  for (const auto& [first, count] : orphans)
    Warn("orphaned sectors", (count == 1 ? "mini sector " + std::to_string(first)
                                         : "mini sectors " + std::to_string(first) + "-" +
                                               std::to_string(first + count - 1)) +
                                 " allocated in the mini FAT but owned by nothing (space lost)");
}

}  // namespace check
}  // namespace cf
