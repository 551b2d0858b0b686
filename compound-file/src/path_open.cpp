// The path-only open of read-only documents: the header, the DIFAT and the directory's
// chain at open, then only the directory, FAT and mini FAT sectors that lookups, listings
// and opened streams reach, with the checks compound_file.h lists; the first doubt loads
// everything.
#include <algorithm>

#include "compound_file.h"
#include "sectors.h"

namespace cf {

namespace {
// A path-only document decodes at most this share of its directory sector by sector (and
// at least this many sectors): a call that needs more loads it whole, which from there on
// costs less than the pieces.
constexpr std::uint32_t kPathShare = 32;
constexpr std::uint32_t kPathMinSectors = 64;
// Nor does it open more streams than this by path: a walk that reads every stream (export,
// a checksum of everything) costs less from the whole tables than from claims checked one
// stream at a time.
constexpr std::size_t kPathMostStreams = 32;
}  // namespace

Status CompoundFile::LoadPath() {
  CF_RETURN_IF_ERROR(fat_.LoadLists(file_.get(), header_, file_size_));
  const std::uint32_t ss = header_.sector_size();
  auto path = std::make_unique<PathState>();
  auto read_sector = [this](std::uint32_t s, std::uint8_t* out) { return ReadPathSector(s, out); };
  path->fat.Reset(fat_.fat_sectors(), ss / 4, fat_.file_sectors(), read_sector);
  path->chain_limit = std::min(path->fat.size(), fat_.file_sectors());
  // Directory: its chain has no recorded length; it ends at ENDOFCHAIN.
  Status s = path->fat.BuildChain(header_.first_dir_sector, kUnknownLength, path->chain_limit,
                                  &chains_.dir);
  const DirEntry* root = nullptr;
  if (s == Status::kOk) {
    const std::uint64_t entries = std::uint64_t{chains_.dir.length()} * (ss / kDirEntrySize);
    if (entries > kMaxRegId + std::uint64_t{1}) return Corrupt(Check::kDirectoryTooLarge);
    const std::uint32_t budget = std::max(kPathMinSectors, chains_.dir.length() / kPathShare);
    // A directory sector missing from the window fills it (from that sector on) only when
    // the sector before it in the chain was the one read last: a listing, or a lookup in a
    // storage whose elements a writer put side by side, then reads ahead. A lookup that jumps
    // (some writers chain a storage's elements into a list, each far from the next) reads one
    // sector at a time: a window each would copy many times the bytes it uses.
    path->dir.Reset(chains_.dir.length(), ss / kDirEntrySize, header_.major_version, budget,
                    [this, state = path.get()](std::uint32_t k, std::uint8_t* out) {
                      const bool ahead = k != 0 && state->last_dir_sector == k - 1;
                      state->last_dir_sector = k;
                      const std::uint32_t s = chains_.dir.At(k);
                      const std::uint64_t at = SectorOffset(s);
                      if (ahead || path_window_.Holds(at, header_.sector_size()))
                        return ReadPathSector(s, out);
                      // direct 0: the one sector, read past the window
                      return ReadVia(&path_window_, 0, at, out, header_.sector_size());
                    });
    s = path->dir.Get(kRootId, &root);
  }
  if (s == Status::kOk && root->type != kTypeRoot) s = Corrupt(Check::kRootNotRoot);
  // A doubt already: the whole load gives the answer.
  if (s == Status::kCorrupt) return LoadTables();
  CF_RETURN_IF_ERROR(s);
  ResetDerived();
  path_ = std::move(path);
  return Status::kOk;
}

Status CompoundFile::LoadWhole() {
  if (broken_ != Status::kOk) return broken_;
  if (path_ == nullptr) return Status::kOk;
  Status s = LoadTables();
  // Whatever was read must belong to the state the document took at open.
  if (Status v = Verify(); v != Status::kOk) s = v;
  if (s != Status::kOk) {
    broken_ = s;
    return s;
  }
  // Callers may still hold entries the path-only state gave (a listing's, while they open
  // its streams): its directory stays until the document goes; its tables go now.
  path_->fat = LazyTable();
  path_->minifat = LazyTable();
  path_->owned = ClaimBitmap(0);
  path_->mini_owned = ClaimBitmap(0);
  retired_path_ = std::move(path_);
  return Status::kOk;
}

Status CompoundFile::OnPath(const std::function<Status()>& op, bool* done) {
  *done = true;
  if (stale_ != Status::kOk) return stale_;
  const std::uint64_t reads = file_reads_;
  Status s = op();
  // A sector read here may belong to a later state, whatever it looked like.
  if (file_reads_ != reads) {
    if (Status v = Verify(); v != Status::kOk) return v;
  }
  if (s == Status::kCorrupt) {
    CF_RETURN_IF_ERROR(LoadWhole());
    *done = false;
    return Status::kOk;
  }
  return s;
}

Status CompoundFile::ClaimStructures() {
  PathState& p = *path_;
  if (p.claimed) return Status::kOk;
  const std::uint32_t ss = header_.sector_size();
  const std::uint32_t limit = p.chain_limit;
  ChainIndex minifat, mini;
  if (header_.first_mini_fat_sector <= kMaxRegSect)
    CF_RETURN_IF_ERROR(
        p.fat.BuildChain(header_.first_mini_fat_sector, kUnknownLength, limit, &minifat));
  const DirEntry& root = p.dir.entry(kRootId);
  const std::uint64_t needed = SectorsFor(root.size, ss);
  if (needed > limit) return Corrupt(Check::kStreamPastEnd);
  CF_RETURN_IF_ERROR(
      p.fat.BuildChain(root.start, static_cast<std::uint32_t>(needed), limit, &mini));

  chains_.minifat = std::move(minifat);
  p.owned = ClaimBitmap(limit);
  MarkStructures(limit, &p.owned);
  if (!p.owned.ClaimChain(mini)) return Corrupt(Check::kCrossedChain);
  std::vector<std::uint32_t> sectors;
  for (const ChainIndex::Run& r : chains_.minifat.runs())
    for (std::uint32_t k = 0; k < r.count; ++k) sectors.push_back(r.first + k);
  p.minifat.Reset(std::move(sectors), ss / 4, kMaxRegSect,
                  [this](std::uint32_t s, std::uint8_t* out) { return ReadPathSector(s, out); });
  p.mini_limit = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(p.minifat.size(), SectorsFor(root.size, kMiniSectorSize)));
  p.mini_owned = ClaimBitmap(p.mini_limit);
  chains_.mini = std::move(mini);
  mini_chain_valid_ = true;
  p.claimed = true;
  return Status::kOk;
}

Status CompoundFile::AcquireOnPath(std::uint32_t id) {
  PathState& p = *path_;
  // An id no lookup or listing gave: only the whole directory can say what it is.
  if (!p.dir.Reached(id)) return Corrupt(Check::kEntryId);
  const DirEntry& e = p.dir.entry(id);
  if (e.type == kTypeStream) {
    CF_RETURN_IF_ERROR(ClaimStructures());
    StreamState st;
    st.valid = true;
    st.mini = IsMini(e.size);
    if (e.size > 0) {
      if (p.opened.size() >= kPathMostStreams && p.opened.count(id) == 0)
        return Corrupt(Check::kNone);                 // loads everything: see kPathMostStreams
      const bool first = p.opened.insert(id).second;  // a stream reopened claims nothing new
      if (st.mini) {
        const std::uint64_t needed = SectorsFor(e.size, kMiniSectorSize);
        CF_RETURN_IF_ERROR(p.minifat.BuildChain(e.start, static_cast<std::uint32_t>(needed),
                                                p.mini_limit, &st.chain));
        if (first && !p.mini_owned.ClaimChain(st.chain)) return Corrupt(Check::kCrossedChain);
      } else {
        const std::uint64_t needed = SectorsFor(e.size, header_.sector_size());
        if (needed > p.chain_limit) return Corrupt(Check::kStreamPastEnd);
        CF_RETURN_IF_ERROR(p.fat.BuildChain(e.start, static_cast<std::uint32_t>(needed),
                                            p.chain_limit, &st.chain));
        if (first && !p.owned.ClaimChain(st.chain)) return Corrupt(Check::kCrossedChain);
      }
    }
    streams_[id] = std::move(st);
  }
  open_[id] = 1;
  return Status::kOk;
}

}  // namespace cf
