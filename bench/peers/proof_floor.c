/* The least a change can cost as a whole process when it keeps the checks a safe writer must
 * make first: a small C program that makes those checks and then syncfloor's change
 * (floor_change.h: 4 KiB over the first 4 KiB, the given syncs). It decodes no name, builds
 * no tree and keeps nothing for a next step, so any real writer costs more. Two depths:
 *
 *   proof_floor --open FILE SYNC...  what any change (mv too) must check before it takes a
 *       sector for its copy-on-write. It reads the header, the DIFAT, the whole FAT and
 *       every directory entry's type, links, start and size, and checks that the tables
 *       share no sector (claimed on a bitmap, one bit per sector), that no entry is reached
 *       by two links (a change to one storage's tree would change another's), that no link
 *       or stream's start reaches past the end of the file (it would come to life as the
 *       file grows), and ends every chain whose end the FAT calls free (that sector would
 *       be handed out and overwritten). One pass over the FAT's links and one over the
 *       entries; no stream's chain is walked, no tree.
 *   proof_floor FILE SYNC...         what a change that frees a stream's sectors (rm, put)
 *       must prove besides: that no other element reaches them. It also reads the mini FAT
 *       and claims every stream's chain (one bit per mini sector for small streams). A
 *       sector's being free in the FAT does not prove it: another element's chain may
 *       still run into it.
 *
 * Held against syncfloor, it shows how much of a goal for a small change the checks alone
 * take. run.py times it beside `stgtool rm` and `put`, and with --open beside `stgtool mv`.
 * Usage: proof_floor [--open] FILE [fsync|fdatasync|range|dirsync]... */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "floor_change.h"
#include "huge_arena.h"
#include "little_endian.h"

#define END_MARK 0xFFFFFFFAu /* sector numbers from here on are special */
#define END_OF_CHAIN 0xFFFFFFFEu
#define FREE_MARK 0xFFFFFFFFu

static void fail(const char* what) {
  fprintf(stderr, "proof_floor: %s\n", what);
  exit(1);
}

static void read_at(int fd, void* out, size_t n, uint64_t at) {
  if (pread(fd, out, n, (off_t)at) != (ssize_t)n) fail("short read");
}

/* Claims sectors first..last on a bitmap, a word at a time: 0 when one was claimed before
 * or lies past the limit. */
static int claim_run(uint64_t* bits, uint32_t limit, uint32_t first, uint32_t last) {
  if (last >= limit) return 0;
  for (uint32_t w = first >> 6; w <= last >> 6; ++w) {
    const uint32_t lo = w == first >> 6 ? (first & 63) : 0, hi = w == last >> 6 ? (last & 63) : 63;
    const uint64_t mask =
        (hi == 63 ? ~(uint64_t)0 : (((uint64_t)1 << (hi + 1)) - 1)) & ~(((uint64_t)1 << lo) - 1);
    if (bits[w] & mask) return 0;
    bits[w] |= mask;
  }
  return 1;
}

static int claim(uint64_t* bits, uint32_t limit, uint32_t s) {
  return claim_run(bits, limit, s, s);
}

/* Claims `count` links of the chain from `start` in `table`, a run of consecutive sectors
 * at a time. */
static void claim_chain(const uint32_t* table, uint32_t entries, uint64_t* bits, uint32_t start,
                        uint64_t count) {
  uint32_t s = start;
  uint64_t k = 0;
  while (k < count) {
    if (s >= entries) fail("a chain leaves the table");
    uint32_t e = s;
    while (k + (e - s) + 1 < count && e + 1 < entries && table[e] == e + 1) ++e;
    if (!claim_run(bits, entries, s, e)) fail("a sector is reached twice");
    k += (uint64_t)(e - s) + 1;
    s = table[e];
  }
}

/* Reads the sectors of a chain of `table`, runs of consecutive ones at once, into `out`
 * (at most `most` sectors). Returns how many it read. */
static uint32_t read_chain(int fd, const uint32_t* table, uint32_t entries, uint32_t ss,
                           uint32_t start, unsigned char* out, uint32_t most) {
  uint32_t s = start, done = 0;
  while (s < END_MARK && done < most) {
    uint32_t first = s, count = 0;
    while (s < END_MARK && s == first + count && done + count < most) {
      if (s >= entries) fail("chain past the FAT");
      s = table[s];
      ++count;
    }
    read_at(fd, out + (size_t)done * ss, (size_t)count * ss, (uint64_t)(first + 1) * ss);
    done += count;
  }
  return done;
}

int main(int argc, char** argv) {
  const int open_only = argc > 1 && !strcmp(argv[1], "--open");
  if (open_only) {
    --argc;
    ++argv;
  }
  if (argc < 2) fail("usage: proof_floor [--open] FILE [fsync|fdatasync|range|dirsync]...");
  int fd = open(argv[1], O_RDWR | O_CLOEXEC);
  if (fd < 0) fail("cannot open");
  unsigned char h[512];
  read_at(fd, h, sizeof h, 0);
  const uint32_t ss = 1u << (h[0x1E] | h[0x1F] << 8), per = ss / 4;
  const uint32_t fat_sectors = u32(h + 0x2C), dir_start = u32(h + 0x30);
  const uint32_t minifat_start = u32(h + 0x3C), minifat_sectors = u32(h + 0x40);
  uint32_t difat_next = u32(h + 0x44);
  const uint32_t cutoff = u32(h + 0x38);

  /* The FAT whole, through the DIFAT. */
  uint32_t* fat_at = arena_take((size_t)fat_sectors * 4);
  uint32_t* difat_at = arena_take((size_t)u32(h + 0x48) * 4);
  uint32_t difat_count = 0, done = 0;
  unsigned char* sector = arena_take(ss);
  for (uint32_t i = 0; i < 109 && done < fat_sectors; ++i) fat_at[done++] = u32(h + 0x4C + 4 * i);
  while (done < fat_sectors && difat_next < END_MARK && difat_count < u32(h + 0x48)) {
    difat_at[difat_count++] = difat_next;
    read_at(fd, sector, ss, (uint64_t)(difat_next + 1) * ss);
    for (uint32_t i = 0; i + 1 < per && done < fat_sectors; ++i)
      fat_at[done++] = u32(sector + 4 * i);
    difat_next = u32(sector + ss - 4);
  }
  if (done < fat_sectors) fail("short DIFAT");
  const uint32_t entries = fat_sectors * per;
  uint32_t* fat = arena_take((size_t)entries * 4);
  for (uint32_t k = 0; k < fat_sectors;) {
    uint32_t n = 1;
    while (k + n < fat_sectors && fat_at[k + n] == fat_at[k] + n) ++n;
    read_at(fd, fat + (size_t)k * per, (size_t)n * ss, (uint64_t)(fat_at[k] + 1) * ss);
    k += n;
  }

  uint64_t* owned = arena_take(((size_t)entries + 63) / 64 * 8);
  memset(owned, 0, ((size_t)entries + 63) / 64 * 8);
  for (uint32_t k = 0; k < fat_sectors; ++k)
    if (!claim(owned, entries, fat_at[k])) fail("a FAT sector is reached twice");
  for (uint32_t k = 0; k < difat_count; ++k)
    if (!claim(owned, entries, difat_at[k])) fail("a DIFAT sector is reached twice");

  /* The directory's chain, then its entries' type, start and size, 64 KiB at a time. */
  uint32_t dir_sectors = 0;
  for (uint32_t s = dir_start; s < END_MARK; s = fat[s]) {
    if (!claim(owned, entries, s)) fail("a directory sector is reached twice");
    ++dir_sectors;
  }
  const uint32_t n = dir_sectors * (ss / 128);
  unsigned char* type = arena_take(n);
  uint32_t* start = arena_take((size_t)n * 4);
  /* How many links of used entries reach each entry (saturating at 2). */
  unsigned char* reached = arena_take(n);
  memset(reached, 0, n);
  uint64_t* size = arena_take((size_t)n * 8);
  const int v4 = (h[0x1A] | h[0x1B] << 8) == 4; /* version 3 keeps the size's low half */
  const uint32_t run_most = 65536 / ss;
  unsigned char* window = arena_take((size_t)run_most * ss);
  uint32_t s = dir_start, e = 0;
  while (s < END_MARK) {
    uint32_t first = s, count = 0;
    while (s < END_MARK && s == first + count && count < run_most) {
      s = fat[s];
      ++count;
    }
    read_at(fd, window, (size_t)count * ss, (uint64_t)(first + 1) * ss);
    for (size_t at = 0; at < (size_t)count * ss; at += 128, ++e) {
      type[e] = window[at + 0x42];
      start[e] = u32(window + at + 0x74);
      size[e] = u32(window + at + 0x78) | (v4 ? (uint64_t)u32(window + at + 0x7C) << 32 : 0);
      if (type[e] != 0) {
        for (int k = 0; k < 3; ++k) {
          const uint32_t to = u32(window + at + 0x44 + 4 * k); /* left, right, child */
          if (to < n && reached[to] < 2) ++reached[to];
        }
      }
    }
  }
  if (type[0] != 5) fail("no root");

  /* The checks before any copy-on-write. No entry is reached twice: a change to one
   * storage's tree would change another's (a real writer walks the trees from the root,
   * which costs more than this count). */
  for (uint32_t i = 0; i < n; ++i)
    if (reached[i] > 1) fail("an entry is reached twice");
  /* Every link and every stream's start that reaches a sector the FAT calls free becomes
   * the end of its chain; none may reach past the end of the file. */
  struct stat st;
  if (fstat(fd, &st) != 0) fail("cannot stat");
  const uint64_t in_file = (uint64_t)st.st_size / ss;
  const uint32_t limit = in_file < entries ? (uint32_t)in_file : entries;
  for (uint32_t i = 0; i < entries; ++i) {
    const uint32_t v = fat[i];
    if (v < limit) {
      if (fat[v] == FREE_MARK) fat[v] = END_OF_CHAIN;
    } else if (v < END_MARK && i < limit) {
      fail("a link past the end of the file");
    }
  }
  for (uint32_t i = 1; i < n; ++i) {
    if (type[i] != 2 || size[i] == 0 || size[i] < cutoff) continue;
    if (start[i] < limit) {
      if (fat[start[i]] == FREE_MARK) fat[start[i]] = END_OF_CHAIN;
    } else if (start[i] < END_MARK) {
      fail("a start past the end of the file");
    }
  }
  /* The mini FAT's and the mini stream's chains share no sector with the other tables. */
  for (uint32_t t = minifat_start, k = 0; t < END_MARK && k < minifat_sectors; t = fat[t], ++k)
    if (!claim(owned, entries, t)) fail("a mini FAT sector is reached twice");
  claim_chain(fat, entries, owned, start[0], (size[0] + ss - 1) / ss);
  if (open_only) return floor_change("proof_floor", argv[1], fd, argv + 2, argc - 2);

  /* The mini FAT whole. */
  const uint32_t mini_entries = minifat_sectors * per;
  uint32_t* minifat = arena_take((size_t)mini_entries * 4);
  if (minifat_sectors > 0 &&
      read_chain(fd, fat, entries, ss, minifat_start, (unsigned char*)minifat, minifat_sectors) !=
          minifat_sectors)
    fail("short mini FAT");
  uint64_t* mini_owned = arena_take(((size_t)mini_entries + 63) / 64 * 8);
  memset(mini_owned, 0, ((size_t)mini_entries + 63) / 64 * 8);

  /* Every stream's chain. */
  for (uint32_t i = 1; i < n; ++i) {
    if (type[i] != 2 || size[i] == 0) continue;
    if (size[i] < cutoff)
      claim_chain(minifat, mini_entries, mini_owned, start[i], (size[i] + 63) / 64);
    else
      claim_chain(fat, entries, owned, start[i], (size[i] + ss - 1) / ss);
  }

  return floor_change("proof_floor", argv[1], fd, argv + 2, argc - 2);
}
