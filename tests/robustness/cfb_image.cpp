/*
 * Builds a compound file in memory from a flat list of items and returns its bytes together with
 * the sector numbers given to each part. Build counts the sectors each region needs, hands out the
 * numbers, and only then writes tables, header, stream data and directory, since these refer to
 * numbers already fixed. Streams under 4096 bytes are packed into 64-byte mini sectors inside the
 * mini stream; larger ones get sectors of their own. SmallTree supplies a ready list of items.
 */
#include "cfb_image.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace robust {
namespace {

constexpr std::uint32_t kEnd = 0xFFFFFFFE;
constexpr std::uint32_t kFree = 0xFFFFFFFF;
constexpr std::uint32_t kFatSect = 0xFFFFFFFD;
constexpr std::uint32_t kDifSect = 0xFFFFFFFC;
constexpr std::uint32_t kCutoff = 4096;

void Put16(Bytes& b, std::uint64_t off, std::uint16_t v) {
  b[off] = static_cast<std::uint8_t>(v);
  b[off + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(Bytes& b, std::uint64_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Put64(Bytes& b, std::uint64_t off, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Rounds up: Ceil(65, 64) is 2, and Ceil(0, 64) is 0, so an empty stream takes no sectors. The
// divisor must not be zero and the result must fit 32 bits.
std::uint32_t Ceil(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint32_t>((a + b - 1) / b);
}

// The format's order for the ASCII names these tests use: shorter first, then code unit by
// code unit after uppercasing.
bool NameLess(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = (a[i] >= u'a' && a[i] <= u'z') ? a[i] - 32 : a[i];
    char16_t y = (b[i] >= u'a' && b[i] <= u'z') ? b[i] - 32 : b[i];
    if (x != y) return x < y;
  }
  // Names that differ only in case compare equal, and neither may then be less than the other, as
  // std::sort requires.
  return false;
}

}  // namespace

// An item's parent is an index into items, or kNone for the root. Its directory id is its own
// index plus one, because id 0 is the root entry. A version other than 4 gets 512-byte sectors.
Image Build(const std::vector<Item>& items, std::uint16_t version) {
  Image img;
  img.version = version;
  const std::uint32_t ss = version == 4 ? 4096 : 512;
  img.sector_size = ss;
  const std::uint32_t per_dir = ss / 128, per_fat = ss / 4;
  const std::uint32_t n = static_cast<std::uint32_t>(items.size());
  const std::uint32_t entries = n + 1;

  // Sizes of every region, in sectors.
  img.chains.assign(n, {});
  img.in_mini.assign(n, false);
  img.ids.resize(n);
  std::uint64_t mini_total = 0, regular_total = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    img.ids[i] = i + 1;
    const Item& it = items[i];
    if (it.storage) continue;
    if (it.data.size() < kCutoff) {
      img.in_mini[i] = true;
      mini_total += Ceil(it.data.size(), 64);
    } else {
      regular_total += Ceil(it.data.size(), ss);
    }
  }
  const std::uint32_t dir_count = Ceil(entries, per_dir);
  const std::uint32_t minifat_count = Ceil(mini_total * 4, ss);
  const std::uint32_t ministream_count = Ceil(mini_total * 64, ss);
  const std::uint64_t data_count = dir_count + minifat_count + ministream_count + regular_total;
  std::uint32_t fat_count = 1, difat_count = 0;
  // The FAT also covers its own sectors and the DIFAT's, so a larger count raises the need and the
  // test repeats. With 512-byte sectors and 200 data sectors, one FAT sector covers 128 of the 201
  // needed; two cover 256, enough for 202.
  for (;;) {
    // The header lists the first 109 FAT sectors. A DIFAT sector lists per_fat - 1 more and keeps
    // its last slot for the link to the next.
    difat_count = fat_count > 109 ? Ceil(fat_count - 109, per_fat - 1) : 0;
    std::uint64_t need = data_count + fat_count + difat_count;
    if (std::uint64_t{fat_count} * per_fat >= need) break;
    fat_count = std::max(fat_count + 1, Ceil(need, per_fat));
  }
  const std::uint32_t total = static_cast<std::uint32_t>(data_count) + fat_count + difat_count;

  // Where everything goes.
  std::uint32_t next = 0;
  auto take = [&](std::uint32_t count, std::vector<std::uint32_t>* out) {
    for (std::uint32_t k = 0; k < count; ++k) out->push_back(next++);
  };
  take(fat_count, &img.fat_sectors);
  take(difat_count, &img.difat_sectors);
  take(dir_count, &img.dir_sectors);
  take(minifat_count, &img.minifat_sectors);
  take(ministream_count, &img.ministream_sectors);
  // Mini sectors have their own numbering from zero, counting positions in the mini stream rather
  // than in the file.
  std::uint32_t next_mini = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const Item& it = items[i];
    if (it.storage) continue;
    if (img.in_mini[i]) {
      for (std::uint32_t k = 0; k < Ceil(it.data.size(), 64); ++k)
        img.chains[i].push_back(next_mini++);
    } else {
      take(Ceil(it.data.size(), ss), &img.chains[i]);
    }
  }

  Bytes& b = img.bytes;
  // The extra sector is the header, which comes before sector 0. The zero fill supplies what is
  // not written below, such as name terminators and the padding after a stream's last byte.
  b.assign((std::uint64_t{total} + 1) * ss, 0);

  // FAT and mini FAT.
  std::vector<std::uint32_t> fat(std::uint64_t{fat_count} * per_fat, kFree);
  for (std::uint32_t s : img.fat_sectors) fat[s] = kFatSect;
  for (std::uint32_t s : img.difat_sectors) fat[s] = kDifSect;
  // A sector's slot holds the number of its successor: the chain 5, 6, 7 puts 6 in slot 5, 7 in
  // slot 6 and kEnd in slot 7. An empty chain, as a storage has, writes nothing.
  auto link = [](std::vector<std::uint32_t>& table, const std::vector<std::uint32_t>& chain) {
    for (std::size_t k = 0; k < chain.size(); ++k)
      table[chain[k]] = k + 1 < chain.size() ? chain[k + 1] : kEnd;
  };
  link(fat, img.dir_sectors);
  link(fat, img.minifat_sectors);
  link(fat, img.ministream_sectors);
  std::vector<std::uint32_t> minifat(std::uint64_t{minifat_count} * per_fat, kFree);
  for (std::uint32_t i = 0; i < n; ++i) link(img.in_mini[i] ? minifat : fat, img.chains[i]);
  for (std::size_t k = 0; k < fat.size(); ++k)
    Put32(b, img.SectorOffset(img.fat_sectors[k / per_fat]) + (k % per_fat) * 4, fat[k]);
  for (std::size_t k = 0; k < minifat.size(); ++k)
    Put32(b, img.SectorOffset(img.minifat_sectors[k / per_fat]) + (k % per_fat) * 4, minifat[k]);

  // Header and DIFAT.
  static const std::uint8_t kSig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(b.data(), kSig, 8);
  Put16(b, 0x18, 0x3E);
  Put16(b, 0x1A, version);
  Put16(b, 0x1C, 0xFFFE);
  Put16(b, 0x1E, version == 4 ? 12 : 9);
  Put16(b, 0x20, 6);
  Put32(b, 0x28, version == 4 ? dir_count : 0);
  Put32(b, 0x2C, fat_count);
  Put32(b, 0x30, img.dir_sectors.front());
  Put32(b, 0x38, kCutoff);
  Put32(b, 0x3C, minifat_count ? img.minifat_sectors.front() : kEnd);
  Put32(b, 0x40, minifat_count);
  Put32(b, 0x44, difat_count ? img.difat_sectors.front() : kEnd);
  Put32(b, 0x48, difat_count);
  for (std::uint32_t k = 0; k < 109; ++k)
    Put32(b, 0x4C + 4 * k, k < fat_count ? img.fat_sectors[k] : kFree);
  for (std::uint32_t d = 0; d < difat_count; ++d) {
    std::uint64_t off = img.SectorOffset(img.difat_sectors[d]);
    for (std::uint32_t k = 0; k < per_fat - 1; ++k) {
      std::uint32_t f = 109 + d * (per_fat - 1) + k;
      Put32(b, off + 4 * k, f < fat_count ? img.fat_sectors[f] : kFree);
    }
    Put32(b, off + 4 * (per_fat - 1), d + 1 < difat_count ? img.difat_sectors[d + 1] : kEnd);
  }

  // Data.
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::string& data = items[i].data;
    for (std::size_t k = 0; k < img.chains[i].size(); ++k) {
      std::uint64_t off;
      std::size_t unit = img.in_mini[i] ? 64 : ss;
      if (img.in_mini[i]) {
        // Mini sector 10 starts at byte 640 of the mini stream, so with 512-byte sectors it lies
        // 128 bytes into that stream's second sector.
        std::uint64_t pos = std::uint64_t{img.chains[i][k]} * 64;
        off = img.SectorOffset(img.ministream_sectors[pos / ss]) + pos % ss;
      } else {
        off = img.SectorOffset(img.chains[i][k]);
      }
      std::size_t len = std::min(unit, data.size() - k * unit);
      std::memcpy(b.data() + off, data.data() + k * unit, len);
    }
  }

  // Directory: every storage's elements as a balanced tree, the deepest level red.
  std::vector<std::vector<std::uint32_t>> kids(entries);
  for (std::uint32_t i = 0; i < n; ++i)
    kids[items[i].parent == kNone ? 0 : items[i].parent + 1].push_back(i + 1);
  std::vector<std::uint32_t> left(entries, kNone), right(entries, kNone), child(entries, kNone);
  std::vector<std::uint8_t> colour(entries, 1);
  for (std::uint32_t s = 0; s < entries; ++s) {
    std::vector<std::uint32_t>& k = kids[s];
    if (k.empty()) continue;
    std::sort(k.begin(), k.end(), [&](std::uint32_t x, std::uint32_t y) {
      return NameLess(items[x - 1].name, items[y - 1].name);
    });
    // Depth of the lowest level, counting the top as 0: one element gives 0, two or three give 1,
    // four give 2.
    std::uint32_t max_depth = 0;
    while ((std::uint64_t{2} << max_depth) <= k.size()) ++max_depth;
    // Iterative, so a storage with a million elements needs no deep stack.
    struct Range {
      std::int64_t lo, hi;
      std::uint32_t depth, parent;
      bool is_left;
    };
    std::vector<Range> todo{{0, static_cast<std::int64_t>(k.size()) - 1, 0, kNone, false}};
    while (!todo.empty()) {
      Range r = todo.back();
      todo.pop_back();
      if (r.lo > r.hi) continue;
      std::int64_t mid = r.lo + (r.hi - r.lo) / 2;
      std::uint32_t id = k[mid];
      // Halving fills the levels above the deepest, so making only that one red keeps the number
      // of black nodes equal on every path and gives no red node a red child. A lone element stays
      // black.
      colour[id] = (r.depth == max_depth && max_depth > 0) ? 0 : 1;
      if (r.parent == kNone)
        child[s] = id;
      else
        (r.is_left ? left : right)[r.parent] = id;
      todo.push_back({r.lo, mid - 1, r.depth + 1, id, true});
      todo.push_back({mid + 1, r.hi, r.depth + 1, id, false});
    }
  }
  for (std::uint32_t id = 0; id < dir_count * per_dir; ++id) {
    std::uint64_t off = img.SectorOffset(img.dir_sectors[id / per_dir]) + (id % per_dir) * 128;
    // Slots left over in the last directory sector stay zero except for their three links, where
    // zero would point to the root entry.
    if (id >= entries) {
      Put32(b, off + 0x44, kNone);
      Put32(b, off + 0x48, kNone);
      Put32(b, off + 0x4C, kNone);
      continue;
    }
    std::u16string name = id == 0 ? u"Root Entry" : items[id - 1].name;
    for (std::size_t c = 0; c < name.size() && c < 31; ++c) Put16(b, off + 2 * c, name[c]);
    // The length is in bytes and includes the terminator, so "Alpha" gives 12. Names are cut at 31
    // code units.
    Put16(b, off + 0x40,
          static_cast<std::uint16_t>((std::min<std::size_t>(name.size(), 31) + 1) * 2));
    b[off + 0x42] = id == 0 ? 5 : (items[id - 1].storage ? 1 : 2);
    b[off + 0x43] = colour[id];
    Put32(b, off + 0x44, left[id]);
    Put32(b, off + 0x48, right[id]);
    Put32(b, off + 0x4C, child[id]);
    std::uint32_t start = kEnd;
    std::uint64_t size = 0;
    // The root entry describes the mini stream, sized in whole mini sectors.
    if (id == 0) {
      if (ministream_count) start = img.ministream_sectors.front();
      size = mini_total * 64;
    } else if (!items[id - 1].storage) {
      if (!img.chains[id - 1].empty()) start = img.chains[id - 1].front();
      size = items[id - 1].data.size();
    } else {
      start = 0;
    }
    Put32(b, off + 0x74, start);
    Put64(b, off + 0x78, size);
  }
  return img;
}

std::vector<Item> SmallTree() {
  std::string big(9000, '\0');
  // As 512 is not a multiple of 26, neighbouring sectors start on different letters, the first on
  // 'a' and the second on 's', so swapped sectors change the content.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::string big2(6000, 'B');
  return {
      {kNone, u"Alpha", false, "alpha data"},       // 0: a mini stream
      {kNone, u"Big", false, big},                  // 1: regular sectors
      {kNone, u"Docs", true, ""},                   // 2: a storage
      {2, u"Inner", false, std::string(300, 'i')},  // 3: a mini stream in Docs
      {2, u"Other", false, big2},                   // 4: regular, in Docs
      {kNone, u"Zeta", false, "zeta"},              // 5: a mini stream
      {kNone, u"Empty", false, ""},                 // 6: an empty stream
  };
}

}  // namespace robust
