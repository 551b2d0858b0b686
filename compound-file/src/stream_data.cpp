// Stream bytes: reads and writes through run indexes (one system call per contiguous run),
// copy-on-write of sectors the committed state reaches, growth, truncation, and the move
// between the mini stream and regular sectors at the 4096-byte cutoff.
#include <algorithm>
#include <cstring>
#include <vector>

#include "compound_file.h"
#include "sectors.h"

namespace cf {

namespace {
// Writes of zeros go through this buffer, a run at a time.
constexpr std::size_t kZeroBlock = 64 * 1024;
const std::uint8_t* ZeroBlock() {
  static const std::vector<std::uint8_t> zeros(kZeroBlock, 0);
  return zeros.data();
}
}  // namespace

Status CompoundFile::BuildStreamChain(const DirEntry& e, bool* mini, ChainIndex* chain) {
  *mini = IsMini(e.size);
  if (e.size == 0) {
    chain->Clear();
    return Status::kOk;
  }
  if (*mini) {
    EnsureMiniFat();
    CF_RETURN_IF_ERROR(minifat_status_);
    CF_RETURN_IF_ERROR(EnsureMiniChain());
    std::uint64_t mini_sectors = SectorsFor(dir_.entry(kRootId).size, kMiniSectorSize);
    std::uint32_t limit =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(mini_sectors, minifat_.size()));
    std::uint32_t needed = static_cast<std::uint32_t>(SectorsFor(e.size, kMiniSectorSize));
    return minifat_.BuildChain(e.start, needed, limit, chain);
  }
  std::uint64_t needed = SectorsFor(e.size, header_.sector_size());
  if (needed > fat_.chain_limit()) return Corrupt(Check::kStreamPastEnd);
  return fat_.table().BuildChain(e.start, static_cast<std::uint32_t>(needed), fat_.chain_limit(),
                                 chain);
}

Status CompoundFile::EnsureStream(std::uint32_t id, StreamState** out) {
  StreamState& st = streams_[id];
  if (!st.valid) {
    CF_RETURN_IF_ERROR(BuildStreamChain(dir_.entry(id), &st.mini, &st.chain));
    st.valid = true;
  }
  *out = &st;
  return Status::kOk;
}

// ---- raw I/O over run indexes -----------------------------------------------------------

Status CompoundFile::ReadRegular(const ChainIndex& chain, std::uint64_t pos, std::uint8_t* buf,
                                 std::size_t n) {
  return ForEachRun(chain, header_.sector_size(), pos, n,
                    [&](std::uint32_t s, std::uint32_t off, std::size_t m, std::size_t* done) {
                      CF_RETURN_IF_ERROR(ReadFile(SectorOffset(s) + off, buf, m));
                      buf += m;
                      *done = m;
                      return Status::kOk;
                    });
}

Status CompoundFile::ReadFile(std::uint64_t at, std::uint8_t* buf, std::size_t n) {
  return ReadVia(&file_window_, kDirectRead, at, buf, n);
}

Status CompoundFile::ReadVia(ReadWindow* w, std::size_t direct, std::uint64_t at, std::uint8_t* buf,
                             std::size_t n) {
  const bool windowed = !writable_ && n < direct;
  if (windowed && !w->Holds(at, n)) {
    // (A window from the sector of `at`, or ending at the sector of its last byte, always
    // holds `direct` bytes.)
    const std::uint64_t start = w->StartFor(at, n, header_.sector_size());
    std::uint8_t* window = w->Prepare();
    std::size_t got = 0;
    ++file_reads_;
    CF_RETURN_IF_ERROR(file_->ReadAt(start, window, w->size(), &got));
    // What lies past the file end reads as zeros, as it does when read directly.
    std::memset(window + got, 0, w->size() - got);
    w->Filled(start, w->size());
  }
  if (windowed && w->Holds(at, n)) {
    std::memcpy(buf, w->At(at), n);
    return Status::kOk;
  }
  std::size_t got = 0;
  ++file_reads_;
  CF_RETURN_IF_ERROR(file_->ReadAt(at, buf, n, &got));
  // a last sector cut short by the file end
  if (got < n) std::memset(buf + got, 0, n - got);
  return Status::kOk;
}

Status CompoundFile::MoveRun(ChainIndex* chain, std::uint32_t k, std::uint32_t count) {
  std::vector<std::uint32_t> taken(count);
  std::uint32_t prefer = kFreeSect;
  for (std::uint32_t i = 0; i < count; ++i) {
    CF_RETURN_IF_ERROR(AllocateSector(prefer, &taken[i]));
    prefer = taken[i] + 1;
  }
  SectorTable& fat = fat_.table();
  for (std::uint32_t i = 0; i + 1 < count; ++i) fat.Set(taken[i], taken[i + 1]);
  fat.Set(taken[count - 1], k + count < chain->length() ? chain->At(k + count) : kEndOfChain);
  if (k > 0) fat.Set(chain->At(k - 1), taken[0]);
  std::vector<std::uint32_t> old(count);
  for (std::uint32_t i = 0; i < count; ++i) old[i] = chain->At(k + i);
  for (std::uint32_t i = 0; i < count;) {
    std::uint32_t j = i + 1;
    while (j < count && taken[j] == taken[j - 1] + 1) ++j;
    chain->Replace(k + i, j - i, taken[i]);
    i = j;
  }
  for (std::uint32_t s : old) FreeSector(s);
  return Status::kOk;
}

Status CompoundFile::WriteChain(ChainIndex* chain, std::uint64_t pos, const std::uint8_t* buf,
                                std::size_t n) {
  if (n == 0) return Status::kOk;
  DropMiniWindow();  // whatever the chain, the window may hold its old bytes
  const std::uint32_t ss = header_.sector_size();
  const std::uint32_t k0 = static_cast<std::uint32_t>(pos / ss);
  const std::uint64_t end = pos + n;
  const std::uint32_t k1 = static_cast<std::uint32_t>((end - 1) / ss);
  if (k1 >= chain->length()) return Corrupt(Check::kReadPastChain);

  // First move the sectors this call may not overwrite. The bytes of theirs that the write
  // leaves alone (before pos in the first, after the end in the last) come along.
  std::vector<std::uint8_t> keep;
  for (std::uint32_t k = k0; k <= k1;) {
    if (ledger_.InPlace(chain->At(k))) {
      ++k;
      continue;
    }
    std::uint32_t e = k;
    while (e < k1 && !ledger_.InPlace(chain->At(e + 1))) ++e;
    const std::uint32_t head = k == k0 ? static_cast<std::uint32_t>(pos % ss) : 0;
    const std::uint32_t tail =
        e == k1 ? static_cast<std::uint32_t>(end - std::uint64_t{e} * ss) : ss;
    keep.resize(2 * std::size_t{ss});
    if (head > 0) CF_RETURN_IF_ERROR(ReadRegular(*chain, std::uint64_t{k} * ss, keep.data(), head));
    if (tail < ss)
      CF_RETURN_IF_ERROR(
          ReadRegular(*chain, std::uint64_t{e} * ss + tail, keep.data() + ss, ss - tail));
    CF_RETURN_IF_ERROR(MoveRun(chain, k, e - k + 1));
    if (head > 0) {
      CF_RETURN_IF_ERROR(file_->WriteAt(SectorOffset(chain->At(k)), keep.data(), head));
      file_size_ = std::max(file_size_, SectorOffset(chain->At(k)) + head);
    }
    if (tail < ss) {
      const std::uint64_t at = SectorOffset(chain->At(e)) + tail;
      CF_RETURN_IF_ERROR(file_->WriteAt(at, keep.data() + ss, ss - tail));
      file_size_ = std::max(file_size_, at + (ss - tail));
    }
    k = e + 1;
  }

  return ForEachRun(*chain, ss, pos, n,
                    [&](std::uint32_t s, std::uint32_t off, std::size_t m, std::size_t* done) {
                      const std::uint64_t at = SectorOffset(s) + off;
                      if (buf == nullptr) {
                        m = std::min(m, kZeroBlock);
                        // Past the file's end the bytes read as zeros already: the file
                        // is extended (with a hole) when something later, or the commit,
                        // writes beyond them.
                        if (at < file_size_) {
                          CF_RETURN_IF_ERROR(file_->WriteAt(at, ZeroBlock(), m));
                          file_size_ = std::max(file_size_, at + m);
                        }
                      } else {
                        CF_RETURN_IF_ERROR(file_->WriteAt(at, buf, m));
                        buf += m;
                        file_size_ = std::max(file_size_, at + m);
                      }
                      *done = m;
                      return Status::kOk;
                    });
}

// ---- allocation of regular sectors ------------------------------------------------------

Status CompoundFile::ExtendRegular(ChainIndex* chain, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t prefer = chain->empty() ? kFreeSect : chain->last() + 1;
    std::uint32_t s = 0;
    CF_RETURN_IF_ERROR(AllocateSector(prefer, &s));
    if (!chain->empty()) fat_.table().Set(chain->last(), s);
    chain->Append(s);
  }
  return Status::kOk;
}

void CompoundFile::FreeRegular(const ChainIndex& chain, std::uint32_t from) {
  for (const ChainIndex::Run& r : chain.runs()) {
    std::uint32_t skip = from > r.index ? std::min(from - r.index, r.count) : 0;
    for (std::uint32_t k = skip; k < r.count; ++k) FreeSector(r.first + k);
  }
}

// ---- public stream operations -----------------------------------------------------------

Status CompoundFile::ReadStream(std::uint32_t id, std::uint64_t pos, void* buf, std::uint32_t n,
                                std::uint32_t* got) {
  *got = 0;
  if (broken_ != Status::kOk) return broken_;
  if (closed_) return Status::kReverted;
  if (stale_ != Status::kOk) return stale_;
  StreamState* st = nullptr;
  CF_RETURN_IF_ERROR(EnsureStream(id, &st));
  std::uint64_t size = entry(id).size;
  if (pos >= size || n == 0) return Status::kOk;
  std::uint32_t m = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, size - pos));
  auto* p = static_cast<std::uint8_t*>(buf);
  const std::uint64_t reads = file_reads_;
  Status s = st->mini ? ReadMini(st->chain, pos, p, m) : ReadRegular(st->chain, pos, p, m);
  // What was read from the file counts only if no writer committed meanwhile (a reader's
  // check; bytes the mini window already held were checked when it was filled).
  if (file_reads_ != reads) {
    Status v = Verify();
    if (v != Status::kOk) return v;
  }
  CF_RETURN_IF_ERROR(s);
  *got = m;
  return Status::kOk;
}

Status CompoundFile::CheckStreamEnd(std::uint64_t pos, std::uint64_t n) const {
  if (pos > (1ull << 48) || n > (1ull << 48)) return Status::kTooLarge;  // far past any file
  if (header_.major_version == kVersion3 && pos + n > 0xFFFFFFFFull) return Status::kTooLarge;
  return Status::kOk;
}

Status CompoundFile::CheckRoom(std::uint64_t old_size, std::uint64_t new_size) const {
  if (header_.major_version != kVersion3 || new_size <= old_size) return Status::kOk;
  // A version-3 file ends at 2 GiB. The sectors the write needs: the new ones, the two it
  // may move at its ends, the FAT sectors that describe them and a few for what the commit
  // moves; against the sectors free below the limit.
  const std::uint32_t ss = header_.sector_size();
  const std::uint64_t per = ss / 4;
  const std::uint64_t data = SectorsFor(new_size, ss) - SectorsFor(old_size, ss);
  const std::uint64_t needed = data + 2 + 2 * (data / per + 1) + 16;
  const std::uint64_t limit = kMaxVersion3FileSize / ss - 1;  // sectors a file may have
  const SectorTable& t = fat_.table();
  std::uint64_t free = t.free_count();
  if (t.size() > limit) {
    for (std::uint32_t i = static_cast<std::uint32_t>(limit); i < t.size(); ++i)
      free -= t.Get(i) == kFreeSect;
  } else {
    free += limit - t.size();
  }
  // Building in one go, what is still to be placed needs sectors too.
  const std::uint64_t unplaced =
      std::uint64_t{fat_.unplaced()} + dir_unplaced_ + minifat_unplaced_ + mini_tail_.size() / ss;
  free -= std::min(free, unplaced);
  return needed > free ? Status::kTooLarge : Status::kOk;
}

Status CompoundFile::PadToSector(ChainIndex* chain, bool mini, std::uint64_t end,
                                 std::uint64_t size) {
  // Only while gathering writes: the rest of the stream's last sector is the stream's own
  // (nothing else lives there), and zeros written there let the next stream's bytes continue
  // this write instead of starting a new one.
  const std::uint32_t unit = mini ? kMiniSectorSize : header_.sector_size();
  if (!deferred_ || end != size || end % unit == 0) return Status::kOk;
  const std::uint64_t pad = unit - end % unit;
  // Real zeros even past the file's end (where zeros need no writing): they join the
  // gathered write.
  static const std::uint8_t kZeros[4096] = {};
  if (mini) return WriteMini(*chain, end, kZeros, static_cast<std::size_t>(pad));
  const std::uint64_t at =
      SectorOffset(chain->At(static_cast<std::uint32_t>(end / unit))) + end % unit;
  CF_RETURN_IF_ERROR(file_->WriteAt(at, kZeros, static_cast<std::size_t>(pad)));
  file_size_ = std::max(file_size_, at + pad);
  return Status::kOk;
}

Status CompoundFile::WriteBody(std::uint32_t id, std::uint64_t pos, const std::uint8_t* buf,
                               std::uint64_t n) {
  StreamState* st = nullptr;
  CF_RETURN_IF_ERROR(EnsureStream(id, &st));
  const std::uint64_t old_size = dir_.entry(id).size;
  CF_RETURN_IF_ERROR(CheckStreamEnd(pos, n));
  const std::uint64_t new_size = std::max(old_size, pos + n);
  const std::uint32_t ss = header_.sector_size();
  // Bytes between the old end and the write read as zeros.
  const std::uint64_t gap_end = std::min(pos, new_size);
  const std::uint64_t gap = gap_end > old_size ? gap_end - old_size : 0;

  if (st->mini && !IsMini(new_size)) {
    // Out of the mini stream into regular sectors: copy, then switch the entry.
    CF_RETURN_IF_ERROR(CheckRoom(0, new_size));
    ChainIndex chain;
    CF_RETURN_IF_ERROR(ExtendRegular(&chain, static_cast<std::uint32_t>(SectorsFor(new_size, ss))));
    if (old_size > 0) {
      std::vector<std::uint8_t> old(static_cast<std::size_t>(old_size));
      CF_RETURN_IF_ERROR(ReadMini(st->chain, 0, old.data(), old.size()));
      CF_RETURN_IF_ERROR(WriteChain(&chain, 0, old.data(), old.size()));
    }
    if (gap > 0) CF_RETURN_IF_ERROR(WriteChain(&chain, old_size, nullptr, gap));
    if (n > 0) CF_RETURN_IF_ERROR(WriteChain(&chain, pos, buf, n));
    FreeMini(st->chain, 0);
    st->chain = std::move(chain);
    st->mini = false;
  } else if (st->mini) {
    const std::uint32_t need = static_cast<std::uint32_t>(SectorsFor(new_size, kMiniSectorSize));
    if (need > st->chain.length())
      CF_RETURN_IF_ERROR(ExtendMini(&st->chain, need - st->chain.length()));
    if (gap > 0) CF_RETURN_IF_ERROR(WriteMini(st->chain, old_size, nullptr, gap));
    if (n > 0) CF_RETURN_IF_ERROR(WriteMini(st->chain, pos, buf, n));
    CF_RETURN_IF_ERROR(PadToSector(&st->chain, true, pos + n, new_size));
  } else {
    CF_RETURN_IF_ERROR(CheckRoom(old_size, new_size));
    const std::uint32_t need = static_cast<std::uint32_t>(SectorsFor(new_size, ss));
    if (need > st->chain.length())
      CF_RETURN_IF_ERROR(ExtendRegular(&st->chain, need - st->chain.length()));
    if (gap > 0) CF_RETURN_IF_ERROR(WriteChain(&st->chain, old_size, nullptr, gap));
    if (n > 0) CF_RETURN_IF_ERROR(WriteChain(&st->chain, pos, buf, n));
    CF_RETURN_IF_ERROR(PadToSector(&st->chain, false, pos + n, new_size));
  }
  const std::uint32_t start = st->chain.empty() ? kEndOfChain : st->chain.first();
  const DirEntry& e = dir_.entry(id);
  if (e.size != new_size || e.start != start) {
    DirEntry& m = dir_.mutable_entry(id);
    m.size = new_size;
    m.start = start;
  }
  return Status::kOk;
}

Status CompoundFile::ShrinkBody(std::uint32_t id, std::uint64_t size) {
  StreamState* st = nullptr;
  CF_RETURN_IF_ERROR(EnsureStream(id, &st));
  const std::uint64_t old_size = dir_.entry(id).size;
  const std::uint32_t ss = header_.sector_size();
  if (!st->mini && IsMini(size)) {
    // Back into the mini stream.
    ChainIndex chain;
    const std::uint32_t need = static_cast<std::uint32_t>(SectorsFor(size, kMiniSectorSize));
    CF_RETURN_IF_ERROR(ExtendMini(&chain, need));
    if (size > 0) {
      std::vector<std::uint8_t> keep(static_cast<std::size_t>(size));
      CF_RETURN_IF_ERROR(ReadRegular(st->chain, 0, keep.data(), keep.size()));
      CF_RETURN_IF_ERROR(WriteMini(chain, 0, keep.data(), keep.size()));
      std::uint64_t slack = std::uint64_t{need} * kMiniSectorSize - size;
      if (slack > 0) CF_RETURN_IF_ERROR(WriteMini(chain, size, nullptr, slack));
    }
    FreeRegular(st->chain, 0);
    st->chain = std::move(chain);
    st->mini = true;
  } else {
    const std::uint32_t unit = st->mini ? kMiniSectorSize : ss;
    const std::uint32_t keep = static_cast<std::uint32_t>(SectorsFor(size, unit));
    if (keep < st->chain.length()) {
      if (st->mini) {
        if (keep > 0) minifat_.Set(st->chain.At(keep - 1), kEndOfChain);
        FreeMini(st->chain, keep);
      } else {
        if (keep > 0) fat_.table().Set(st->chain.At(keep - 1), kEndOfChain);
        FreeRegular(st->chain, keep);
      }
      st->chain.Truncate(keep);
    }
    // What lay past the new end inside the last kept sector is cleared too.
    const std::uint64_t slack_end = std::min<std::uint64_t>(std::uint64_t{keep} * unit, old_size);
    if (keep > 0 && slack_end > size) {
      if (st->mini) {
        CF_RETURN_IF_ERROR(WriteMini(st->chain, size, nullptr, slack_end - size));
      } else {
        CF_RETURN_IF_ERROR(WriteChain(&st->chain, size, nullptr, slack_end - size));
      }
    }
  }
  DirEntry& e = dir_.mutable_entry(id);
  e.size = size;
  e.start = st->chain.empty() ? kEndOfChain : st->chain.first();
  return Status::kOk;
}

Status CompoundFile::WriteStream(std::uint32_t id, std::uint64_t pos, const void* buf,
                                 std::uint32_t n) {
  if (n == 0) return broken_;
  // Refused before the change begins, so that it costs a document building in one go
  // nothing.
  if (broken_ == Status::kOk) {
    CF_RETURN_IF_ERROR(CheckStreamEnd(pos, n));
    const std::uint64_t size = dir_.entry(id).size;
    if (pos + n > size && !IsMini(pos + n))
      CF_RETURN_IF_ERROR(CheckRoom(IsMini(size) ? 0 : size, pos + n));
  }
  return Change(
      [&]() -> Status { return WriteBody(id, pos, static_cast<const std::uint8_t*>(buf), n); });
}

Status CompoundFile::ResizeStream(std::uint32_t id, std::uint64_t size) {
  if (broken_ != Status::kOk) return broken_;
  if (closed_) return Status::kReverted;
  const std::uint64_t old = dir_.entry(id).size;
  if (size == old) return Status::kOk;
  CF_RETURN_IF_ERROR(CheckStreamEnd(size, 0));
  if (size > old && !IsMini(size)) CF_RETURN_IF_ERROR(CheckRoom(IsMini(old) ? 0 : old, size));
  return Change([&]() -> Status {
    if (size > old) return WriteBody(id, size, nullptr, 0);
    return ShrinkBody(id, size);
  });
}

}  // namespace cf
