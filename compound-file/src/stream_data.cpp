// Stream bytes: reads and writes through run indexes (one system call per contiguous run),
// growth, truncation, and the move between the mini stream and regular sectors at the
// 4096-byte cutoff.
#include <algorithm>
#include <cstring>
#include <vector>

#include "compound_file.h"

namespace cf {

namespace {
// Writes of zeros go through this buffer, a run at a time.
const std::uint8_t* ZeroBlock() {
  static const std::vector<std::uint8_t> zeros(64 * 1024, 0);
  return zeros.data();
}
constexpr std::size_t kZeroBlock = 64 * 1024;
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
    std::uint64_t mini_sectors = (dir_.entry(kRootId).size + kMiniSectorSize - 1) / kMiniSectorSize;
    std::uint32_t limit =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(mini_sectors, minifat_.size()));
    std::uint32_t needed =
        static_cast<std::uint32_t>((e.size + kMiniSectorSize - 1) / kMiniSectorSize);
    return minifat_.BuildChain(e.start, needed, limit, chain);
  }
  const std::uint32_t ss = header_.sector_size();
  std::uint64_t needed = (e.size + ss - 1) / ss;
  if (needed > fat_.chain_limit()) return Status::kCorrupt;  // larger than the file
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

namespace {
// Walks bytes [pos, pos + n) of a chain of `unit`-byte sectors as runs of contiguous
// sectors: `io(first_sector, offset_in_it, max_len, &done)` handles up to max_len bytes
// starting there and reports how many it did (it may do fewer, never zero).
template <typename Io>
Status ForEachRun(const ChainIndex& chain, std::uint32_t unit, std::uint64_t pos, std::size_t n,
                  Io&& io) {
  while (n > 0) {
    std::uint32_t k = static_cast<std::uint32_t>(pos / unit);
    std::uint32_t off = static_cast<std::uint32_t>(pos % unit);
    if (k >= chain.length()) return Status::kCorrupt;
    std::uint32_t contiguous = 0;
    std::uint32_t s = chain.Locate(k, &contiguous);
    std::uint64_t avail = static_cast<std::uint64_t>(contiguous) * unit - off;
    std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(n, avail));
    std::size_t done = 0;
    CF_RETURN_IF_ERROR(io(s, off, len, &done));
    pos += done;
    n -= done;
  }
  return Status::kOk;
}
}  // namespace

Status CompoundFile::ReadRegular(const ChainIndex& chain, std::uint64_t pos, std::uint8_t* buf,
                                 std::size_t n) {
  return ForEachRun(chain, header_.sector_size(), pos, n,
                    [&](std::uint32_t s, std::uint32_t off, std::size_t m, std::size_t* done) {
                      std::size_t got = 0;
                      CF_RETURN_IF_ERROR(file_->ReadAt(SectorOffset(s) + off, buf, m, &got));
                      // a last sector cut short by the file end
                      if (got < m) std::memset(buf + got, 0, m - got);
                      buf += m;
                      *done = m;
                      return Status::kOk;
                    });
}

Status CompoundFile::WriteRegular(const ChainIndex& chain, std::uint64_t pos,
                                  const std::uint8_t* buf, std::size_t n) {
  DropMiniWindow();  // whatever the chain, the window may hold its old bytes
  return ForEachRun(chain, header_.sector_size(), pos, n,
                    [&](std::uint32_t s, std::uint32_t off, std::size_t m, std::size_t* done) {
                      if (buf == nullptr) {
                        m = std::min(m, kZeroBlock);
                        CF_RETURN_IF_ERROR(file_->WriteAt(SectorOffset(s) + off, ZeroBlock(), m));
                      } else {
                        CF_RETURN_IF_ERROR(file_->WriteAt(SectorOffset(s) + off, buf, m));
                        buf += m;
                      }
                      file_size_ = std::max(file_size_, SectorOffset(s) + off + m);
                      *done = m;
                      return Status::kOk;
                    });
}

Status CompoundFile::ReadMini(const ChainIndex& chain, std::uint64_t pos, std::uint8_t* buf,
                              std::size_t n) {
  CF_RETURN_IF_ERROR(EnsureMiniChain());
  return ForEachRun(chain, kMiniSectorSize, pos, n,
                    [&](std::uint32_t m, std::uint32_t off, std::size_t len, std::size_t* done) {
                      CF_RETURN_IF_ERROR(ReadMiniStream(
                          static_cast<std::uint64_t>(m) * kMiniSectorSize + off, buf, len));
                      buf += len;
                      *done = len;
                      return Status::kOk;
                    });
}

Status CompoundFile::ReadMiniStream(std::uint64_t at, std::uint8_t* buf, std::size_t n) {
  if (at < mini_window_pos_ || at + n > mini_window_pos_ + mini_window_len_) {
    // A window-sized, window-aligned piece around the bytes (or from their sector when they
    // cross an alignment boundary), cut at the end of the mini stream's chain.
    const std::uint32_t ss = header_.sector_size();
    const std::uint64_t chain_end = static_cast<std::uint64_t>(mini_chain_.length()) * ss;
    std::uint64_t start = at / kMiniWindow * kMiniWindow;
    if (at + n > start + kMiniWindow) start = at / ss * ss;
    const std::uint64_t stop = std::min<std::uint64_t>(start + kMiniWindow, chain_end);
    if (at + n > stop) return ReadRegular(mini_chain_, at, buf, n);
    if (mini_window_.size() < kMiniWindow) mini_window_.resize(kMiniWindow);
    mini_window_len_ = 0;
    CF_RETURN_IF_ERROR(ReadRegular(mini_chain_, start, mini_window_.data(),
                                   static_cast<std::size_t>(stop - start)));
    mini_window_pos_ = start;
    mini_window_len_ = static_cast<std::size_t>(stop - start);
  }
  std::memcpy(buf, mini_window_.data() + (at - mini_window_pos_), n);
  return Status::kOk;
}

Status CompoundFile::WriteMini(const ChainIndex& chain, std::uint64_t pos, const std::uint8_t* buf,
                               std::size_t n) {
  CF_RETURN_IF_ERROR(EnsureMiniChain());
  return ForEachRun(
      chain, kMiniSectorSize, pos, n,
      [&](std::uint32_t m, std::uint32_t off, std::size_t len, std::size_t* done) {
        CF_RETURN_IF_ERROR(WriteRegular(
            mini_chain_, static_cast<std::uint64_t>(m) * kMiniSectorSize + off, buf, len));
        if (buf != nullptr) buf += len;
        *done = len;
        return Status::kOk;
      });
}

// ---- allocation of regular sectors ------------------------------------------------------

Status CompoundFile::ExtendRegular(ChainIndex* chain, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t prefer = chain->empty() ? kFreeSect : chain->last() + 1;
    std::uint32_t s = 0;
    CF_RETURN_IF_ERROR(fat_.Allocate(prefer, &s));
    if (!chain->empty()) fat_.table().Set(chain->last(), s);
    chain->Append(s);
  }
  return Status::kOk;
}

void CompoundFile::FreeRegularLater(const ChainIndex& chain, std::uint32_t from) {
  const std::uint32_t ss = header_.sector_size();
  for (const ChainIndex::Run& r : chain.runs()) {
    std::uint32_t skip = from > r.index ? std::min(from - r.index, r.count) : 0;
    if (skip == r.count) continue;
    pending_zero_.emplace_back(SectorOffset(r.first + skip),
                               static_cast<std::uint64_t>(r.count - skip) * ss);
    for (std::uint32_t k = skip; k < r.count; ++k)
      pending_fat_.emplace_back(r.first + k, kFreeSect);
  }
}

// ---- public stream operations -----------------------------------------------------------

Status CompoundFile::ReadStream(std::uint32_t id, std::uint64_t pos, void* buf, std::uint32_t n,
                                std::uint32_t* got) {
  *got = 0;
  if (broken_ != Status::kOk) return broken_;
  StreamState* st = nullptr;
  CF_RETURN_IF_ERROR(EnsureStream(id, &st));
  std::uint64_t size = dir_.entry(id).size;
  if (pos >= size || n == 0) return Status::kOk;
  std::uint32_t m = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, size - pos));
  auto* p = static_cast<std::uint8_t*>(buf);
  CF_RETURN_IF_ERROR(st->mini ? ReadMini(st->chain, pos, p, m) : ReadRegular(st->chain, pos, p, m));
  *got = m;
  return Status::kOk;
}

Status CompoundFile::WriteBody(std::uint32_t id, std::uint64_t pos, const std::uint8_t* buf,
                               std::uint64_t n) {
  StreamState* st = nullptr;
  CF_RETURN_IF_ERROR(EnsureStream(id, &st));
  DirEntry& e = dir_.mutable_entry(id);
  const std::uint64_t old_size = e.size;
  CF_RETURN_IF_ERROR(CheckStreamEnd(pos, n));
  const std::uint64_t new_size = std::max(old_size, pos + n);
  const std::uint32_t ss = header_.sector_size();
  // Bytes between the old end and the write read as zeros.
  const std::uint64_t gap_end = std::min(pos, new_size);
  const std::uint64_t gap = gap_end > old_size ? gap_end - old_size : 0;

  // A small stream whose chain must change is written whole into a new chain instead: the
  // switch is then one directory write, and a crash leaves either the old or the new stream,
  // never a chain that does not fit its size.
  const std::uint32_t unit = IsMini(new_size) ? kMiniSectorSize : ss;
  const std::uint64_t need = (new_size + unit - 1) / unit;
  if (old_size > 0 && new_size <= kCopyLimit &&
      (st->mini != IsMini(new_size) || need > st->chain.length())) {
    std::vector<std::uint8_t> content(static_cast<std::size_t>(new_size), 0);
    CF_RETURN_IF_ERROR(st->mini ? ReadMini(st->chain, 0, content.data(), old_size)
                                : ReadRegular(st->chain, 0, content.data(), old_size));
    if (buf != nullptr && n > 0)
      std::memcpy(content.data() + pos, buf, static_cast<std::size_t>(n));
    return Rewrite(id, content);
  }

  if (st->mini && !IsMini(new_size)) {
    // Move out of the mini stream into regular sectors: copy, then switch the entry.
    ChainIndex chain;
    CF_RETURN_IF_ERROR(ExtendRegular(&chain, static_cast<std::uint32_t>((new_size + ss - 1) / ss)));
    if (old_size > 0) {
      std::vector<std::uint8_t> old(static_cast<std::size_t>(old_size));
      CF_RETURN_IF_ERROR(ReadMini(st->chain, 0, old.data(), old.size()));
      CF_RETURN_IF_ERROR(WriteRegular(chain, 0, old.data(), old.size()));
    }
    if (gap > 0) CF_RETURN_IF_ERROR(WriteRegular(chain, old_size, nullptr, gap));
    if (n > 0) CF_RETURN_IF_ERROR(WriteRegular(chain, pos, buf, n));
    FreeMiniLater(st->chain, 0);
    e.start = chain.first();
    st->chain = std::move(chain);
    st->mini = false;
  } else if (st->mini) {
    std::uint32_t need =
        static_cast<std::uint32_t>((new_size + kMiniSectorSize - 1) / kMiniSectorSize);
    if (need > st->chain.length()) {
      bool was_empty = st->chain.empty();
      CF_RETURN_IF_ERROR(ExtendMini(&st->chain, need - st->chain.length()));
      if (was_empty) e.start = st->chain.first();
    }
    if (gap > 0) CF_RETURN_IF_ERROR(WriteMini(st->chain, old_size, nullptr, gap));
    if (n > 0) CF_RETURN_IF_ERROR(WriteMini(st->chain, pos, buf, n));
    CF_RETURN_IF_ERROR(PadToSector(st->chain, pos + n, new_size, kMiniSectorSize));
  } else {
    std::uint32_t need = static_cast<std::uint32_t>((new_size + ss - 1) / ss);
    if (need > st->chain.length()) {
      bool was_empty = st->chain.empty();
      CF_RETURN_IF_ERROR(ExtendRegular(&st->chain, need - st->chain.length()));
      if (was_empty) e.start = st->chain.first();
    }
    if (gap > 0) CF_RETURN_IF_ERROR(WriteRegular(st->chain, old_size, nullptr, gap));
    if (n > 0) CF_RETURN_IF_ERROR(WriteRegular(st->chain, pos, buf, n));
    CF_RETURN_IF_ERROR(PadToSector(st->chain, pos + n, new_size, ss));
  }
  if (new_size != old_size) {
    e.size = new_size;
    dir_.MarkDirty(id);
  }
  return Status::kOk;
}

Status CompoundFile::PadToSector(const ChainIndex& chain, std::uint64_t end, std::uint64_t size,
                                 std::uint32_t unit) {
  // Only while gathering writes: the rest of the stream's last sector is the stream's own
  // (nothing else lives there), and zeros written there let the next stream's bytes continue
  // this write instead of starting a new one.
  if (!deferred_ || end != size || end % unit == 0) return Status::kOk;
  const std::uint64_t pad = unit - end % unit;
  return unit == kMiniSectorSize ? WriteMini(chain, end, nullptr, pad)
                                 : WriteRegular(chain, end, nullptr, pad);
}

Status CompoundFile::ShrinkBody(std::uint32_t id, std::uint64_t size) {
  StreamState* st = nullptr;
  CF_RETURN_IF_ERROR(EnsureStream(id, &st));
  DirEntry& e = dir_.mutable_entry(id);
  const std::uint32_t ss = header_.sector_size();
  const std::uint32_t unit = IsMini(size) ? kMiniSectorSize : ss;
  if (size > 0 && size <= kCopyLimit && (size + unit - 1) / unit < st->chain.length()) {
    // As in WriteBody: a small stream whose chain changes is copied, not cut in place.
    std::vector<std::uint8_t> content(static_cast<std::size_t>(size));
    CF_RETURN_IF_ERROR(st->mini ? ReadMini(st->chain, 0, content.data(), content.size())
                                : ReadRegular(st->chain, 0, content.data(), content.size()));
    return Rewrite(id, content);
  }
  if (!st->mini && IsMini(size)) {
    // Move back into the mini stream.
    ChainIndex chain;
    std::uint32_t need = static_cast<std::uint32_t>((size + kMiniSectorSize - 1) / kMiniSectorSize);
    CF_RETURN_IF_ERROR(ExtendMini(&chain, need));
    if (size > 0) {
      std::vector<std::uint8_t> keep(static_cast<std::size_t>(size));
      CF_RETURN_IF_ERROR(ReadRegular(st->chain, 0, keep.data(), keep.size()));
      CF_RETURN_IF_ERROR(WriteMini(chain, 0, keep.data(), keep.size()));
      std::uint64_t slack = static_cast<std::uint64_t>(need) * kMiniSectorSize - size;
      if (slack > 0) CF_RETURN_IF_ERROR(WriteMini(chain, size, nullptr, slack));
    }
    FreeRegularLater(st->chain, 0);
    e.start = chain.empty() ? kEndOfChain : chain.first();
    st->chain = std::move(chain);
    st->mini = true;
  } else {
    const std::uint32_t unit = st->mini ? kMiniSectorSize : ss;
    std::uint32_t keep = static_cast<std::uint32_t>((size + unit - 1) / unit);
    if (keep < st->chain.length()) {
      if (st->mini) {
        if (keep > 0) pending_minifat_.emplace_back(st->chain.At(keep - 1), kEndOfChain);
        FreeMiniLater(st->chain, keep);
      } else {
        if (keep > 0) pending_fat_.emplace_back(st->chain.At(keep - 1), kEndOfChain);
        FreeRegularLater(st->chain, keep);
      }
    }
    // What lay past the new end inside the last kept sector is cleared too.
    std::uint64_t slack_end =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(keep) * unit, e.size);
    if (keep > 0 && slack_end > size) {
      if (st->mini) {
        std::uint32_t m = st->chain.At(keep - 1);
        std::uint64_t at =
            static_cast<std::uint64_t>(m) * kMiniSectorSize + (size % kMiniSectorSize);
        pending_mini_zero_.emplace_back(at, slack_end - size);
      } else {
        std::uint32_t s = st->chain.At(keep - 1);
        pending_zero_.emplace_back(SectorOffset(s) + (size % ss), slack_end - size);
      }
    }
    st->chain.Truncate(keep);
    if (keep == 0) e.start = kEndOfChain;
  }
  e.size = size;
  dir_.MarkDirty(id);
  return Status::kOk;
}

Status CompoundFile::Rewrite(std::uint32_t id, const std::vector<std::uint8_t>& content) {
  StreamState* st = nullptr;
  CF_RETURN_IF_ERROR(EnsureStream(id, &st));
  DirEntry& e = dir_.mutable_entry(id);
  const std::uint64_t size = content.size();
  const bool mini = IsMini(size);
  const std::uint32_t unit = mini ? kMiniSectorSize : header_.sector_size();
  const std::uint32_t need = static_cast<std::uint32_t>((size + unit - 1) / unit);
  ChainIndex chain;
  if (mini) {
    CF_RETURN_IF_ERROR(ExtendMini(&chain, need));
    CF_RETURN_IF_ERROR(WriteMini(chain, 0, content.data(), content.size()));
    std::uint64_t slack = static_cast<std::uint64_t>(need) * unit - size;
    if (slack > 0) CF_RETURN_IF_ERROR(WriteMini(chain, size, nullptr, slack));
  } else {
    CF_RETURN_IF_ERROR(ExtendRegular(&chain, need));
    CF_RETURN_IF_ERROR(WriteRegular(chain, 0, content.data(), content.size()));
  }
  if (st->mini) {
    FreeMiniLater(st->chain, 0);
  } else {
    FreeRegularLater(st->chain, 0);
  }
  e.start = chain.empty() ? kEndOfChain : chain.first();
  e.size = size;
  dir_.MarkDirty(id);
  st->chain = std::move(chain);
  st->mini = mini;
  return Status::kOk;
}

Status CompoundFile::CheckStreamEnd(std::uint64_t pos, std::uint64_t n) const {
  if (pos > (1ull << 48) || n > (1ull << 48)) return Status::kTooLarge;  // far past any file
  if (header_.major_version == kVersion3 && pos + n > 0xFFFFFFFFull) return Status::kTooLarge;
  return Status::kOk;
}

Status CompoundFile::WriteStream(std::uint32_t id, std::uint64_t pos, const void* buf,
                                 std::uint32_t n) {
  if (n == 0) return broken_;
  // Refused before the change begins, so that it costs a deferring document nothing.
  if (broken_ == Status::kOk) CF_RETURN_IF_ERROR(CheckStreamEnd(pos, n));
  return Change(
      [&]() -> Status { return WriteBody(id, pos, static_cast<const std::uint8_t*>(buf), n); });
}

Status CompoundFile::ResizeStream(std::uint32_t id, std::uint64_t size) {
  if (broken_ != Status::kOk) return broken_;
  std::uint64_t old = dir_.entry(id).size;
  if (size == old) return Status::kOk;
  CF_RETURN_IF_ERROR(CheckStreamEnd(size, 0));
  return Change([&]() -> Status {
    if (size > old) return WriteBody(id, size, nullptr, 0);
    return ShrinkBody(id, size);
  });
}

}  // namespace cf
