/* The least a safe path-only `cat` of one stream, or `ls` of one storage, can cost as a
 * whole process: a small C program that prints the stream at PATH (names split at '/') of a
 * compound file, or with -l the names of the storage's elements, reading only what the
 * lookup, the listing and the stream's chains reach, and making only the checks without
 * which a lookup in a damaged file could loop, crash or print bytes of another element:
 *   - the header: its signature, that the sector shift matches the version;
 *   - the DIFAT (where the FAT's sectors lie), and of the FAT only the sectors a chain
 *     reaches (with those beside them in the file, up to 64 KiB in one pread);
 *   - the directory's chain, followed no further than the file has sectors; it has no
 *     recorded length, so any reader of an entry by id must follow it to its end;
 *   - each directory sector a lookup reaches, read when first reached (one pread each);
 *     every link must name an entry inside the directory, in use (a storage or a stream),
 *     not the root, and reached once only (a bitmap of the entries reached); a walk of the
 *     tree compares names in the format's order (length first, then upper case);
 *   - the stream's chain, and for a small stream the mini FAT's chain and the mini
 *     stream's chain up to the sectors it needs: no longer than the size asks, no sector
 *     past the file's (or the mini stream's) end, and no sector of the file claimed twice
 *     among the directory, FAT and mini FAT sectors read and the sectors of the data
 *     (a bitmap of the file's sectors).
 * It checks no order of the names beyond the search path, no other element's chain and no
 * part of the FAT nothing reaches. So any reader that keeps those checks costs at least this
 * much, and held against the path-only goal (3 ms for the whole process) it shows whether
 * the goal is within reach on a given file. A failure is one line on standard error, exit
 * 1; a name that is not there, exit 2.
 *
 *   cc -O2 -Wall -Wextra -o path_floor bench/peers/path_floor.c   (or the bench's build)
 *   path_floor FILE STORAGE/STREAM | cmp - <(stgtool cat FILE STORAGE/STREAM)
 *   path_floor -l FILE STORAGE | cmp - <(stgtool ls FILE STORAGE)
 *   hyperfine -N 'path_floor FILE M500/s49500' 'stgtool cat FILE M500/s49500'           */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cfb_header.h"
#include "huge_arena.h"
#include "little_endian.h"

#define END_MARK 0xFFFFFFFAu /* sector numbers and entry ids from here on are special */
#define NO_ENTRY 0xFFFFFFFFu
#define HEADER_FAT_SECTORS 109
#define ENTRY 128
#define NAME_MOST 31
#define MINI 64
#define MINI_CUTOFF 4096
#define FAT_READ_MOST 65536
/* Directory sectors: a run of consecutive ones the chain reaches in one pread, up to this.
 * One sector at a time was the cheapest measured on the bench's files (512 bytes against 4,
 * 16, 64 and 256 KiB): a lookup in a storage whose elements lie far apart reads one sector
 * of each window, and a longer read only copies more. */
#define DIR_READ_MOST 512

static void fail(const char* what) {
  fprintf(stderr, "path_floor: %s\n", what);
  exit(1);
}

static int fd;
static uint32_t ss;            /* sector size */
static uint64_t file_sectors;  /* sectors that start inside the file */
static unsigned char* claimed; /* one bit per sector of the file */

static void read_sector(uint32_t s, unsigned char* out) {
  if (s >= file_sectors) fail("a chain reaches past the end of the file");
  if (pread(fd, out, ss, (off_t)((uint64_t)s + 1) * ss) != (ssize_t)ss)
    fail("the file ends inside a sector it needs");
}

static void claim(uint32_t s) {
  if (claimed[s >> 3] >> (s & 7) & 1) fail("a sector belongs to two things");
  claimed[s >> 3] |= (unsigned char)(1u << (s & 7));
}

/* Reads the table sector at place[k] into slots[k], with the ones after it that lie next to
 * it in the file and are not read yet, up to `most` bytes in one pread, and claims them. */
static void read_run(const uint32_t* place, uint32_t count, unsigned char** slots, uint32_t k,
                     uint32_t most) {
  uint32_t n = 1;
  while (k + n < count && slots[k + n] == NULL && place[k + n] == place[k] + n &&
         (n + 1) * ss <= most)
    ++n;
  if (place[k] >= file_sectors || place[k] + n > file_sectors)
    fail("a chain reaches past the end of the file");
  unsigned char* sectors = arena_take((size_t)n * ss);
  if (pread(fd, sectors, (size_t)n * ss, (off_t)((uint64_t)place[k] + 1) * ss) !=
      (ssize_t)((size_t)n * ss))
    fail("the file ends inside a sector it needs");
  for (uint32_t i = 0; i < n; ++i) {
    slots[k + i] = sectors + (size_t)i * ss;
    claim(place[k] + i);
  }
}

/* The FAT, a sector read when a chain first reaches a link it holds. */
static uint32_t fat_known;      /* FAT sectors whose place the DIFAT gives */
static uint32_t* fat_place;     /* where each FAT sector lies */
static unsigned char** fat_sec; /* each FAT sector once read */

static uint32_t next_link(uint32_t s) {
  const uint32_t k = s / (ss / 4);
  if (k >= fat_known) fail("a chain runs past the FAT");
  /* With the FAT sectors that follow it in the file, unread yet, up to 64 KiB: a chain
   * written in one piece reaches them next, and one pread costs less than a pread each. */
  if (fat_sec[k] == NULL) read_run(fat_place, fat_known, fat_sec, k, FAT_READ_MOST);
  return u32(fat_sec[k] + 4 * (s % (ss / 4)));
}

/* The array of *most entries, moved to one twice as long. */
static uint32_t* grown(const uint32_t* a, uint32_t* most) {
  uint32_t* more = arena_take((size_t)*most * 8);
  memcpy(more, a, (size_t)*most * 4);
  *most *= 2;
  return more;
}

/* A chain followed from `first` as far as `want` sectors (the whole chain when want is 0,
 * bounded by the file's sectors); fills out[] and returns how many it holds. */
static uint32_t follow_chain(uint32_t first, uint32_t want, uint32_t** out) {
  uint32_t most = 64, n = 0;
  uint32_t* chain = arena_take((size_t)most * 4);
  for (uint32_t s = first; s < END_MARK && (want == 0 || n < want);) {
    if (s >= file_sectors) fail("a chain reaches past the end of the file");
    if (n == file_sectors) fail("a chain loops");
    if (n == most) chain = grown(chain, &most);
    chain[n++] = s;
    s = next_link(s);
  }
  *out = chain;
  return n;
}

/* The directory: its chain, and each sector once reached. */
static uint32_t* dir_chain;
static uint32_t dir_sectors;
static uint64_t entries;
static unsigned char** dir_sec;
static uint64_t* reached; /* one bit per entry */

static const unsigned char* entry(uint32_t id) {
  const uint32_t per = ss / ENTRY, k = id / per;
  if (dir_sec[k] == NULL) read_run(dir_chain, dir_sectors, dir_sec, k, DIR_READ_MOST);
  return dir_sec[k] + (size_t)(id % per) * ENTRY;
}

static const unsigned char* reach(uint32_t id) {
  if (id >= entries) fail("a link leads past the directory");
  if (id == 0) fail("a link leads to the root");
  if (reached[id >> 6] >> (id & 63) & 1) fail("an entry is reached twice");
  reached[id >> 6] |= (uint64_t)1 << (id & 63);
  const unsigned char* e = entry(id);
  if (e[0x42] != 1 && e[0x42] != 2) fail("a link leads to an unused entry");
  return e;
}

static uint32_t upper(uint32_t c) {
  return c >= 'a' && c <= 'z' ? c - 32 : c; /* enough for the bench's names */
}

/* The UTF-16 code units of an entry's name, without its terminator. */
static uint32_t name_units(const unsigned char* e) {
  const uint32_t units = u16(e + 0x40) / 2;
  if (units > NAME_MOST + 1) fail("a name is too long");
  return units > 0 ? units - 1 : 0;
}

/* The format's order: the shorter name first, then unit by unit in upper case. */
static int compare(const uint16_t* name, uint32_t units, const unsigned char* e) {
  const uint32_t theirs = name_units(e);
  if (units != theirs) return units < theirs ? -1 : 1;
  for (uint32_t i = 0; i < units; ++i) {
    const uint32_t a = upper(name[i]), b = upper(u16(e + 2 * i));
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

/* Prints the names of the storage's elements in the tree's order, one per line. */
static void list(const unsigned char* storage) {
  uint32_t most = 64, depth = 0;
  uint32_t* stack = arena_take((size_t)most * 4);
  static char out[1 << 16];
  setvbuf(stdout, out, _IOFBF, sizeof out);
  for (uint32_t id = u32(storage + 0x4C); id != NO_ENTRY || depth > 0;) {
    for (; id != NO_ENTRY; id = u32(entry(id) + 0x44)) {
      reach(id);
      if (depth == most) stack = grown(stack, &most);
      stack[depth++] = id;
    }
    const unsigned char* e = entry(stack[--depth]);
    const uint32_t units = name_units(e);
    char name[NAME_MOST + 1];
    for (uint32_t i = 0; i < units; ++i) {
      const uint32_t c = u16(e + 2 * i);
      if (c == 0 || c >= 0x80) fail("a name outside ASCII"); /* the bench's names are ASCII */
      name[i] = (char)c;
    }
    name[units] = '\n';
    fwrite_unlocked(name, 1, units + 1, stdout);
    id = u32(e + 0x48);
  }
  if (fflush(stdout) != 0) fail("cannot write the listing");
}

int main(int argc, char** argv) {
  const int listing = argc == 4 && strcmp(argv[1], "-l") == 0;
  if (argc != 3 && !listing) {
    fprintf(stderr, "usage: path_floor FILE STORAGE/STREAM | path_floor -l FILE STORAGE\n");
    return 2;
  }
  argv += listing;
  fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open the file");
  struct cfb_header header;
  read_cfb_header(fd, &header);
  const unsigned char* h = header.raw;
  const uint32_t version = header.version;
  ss = header.ss;
  file_sectors = header.file_sectors;
  claimed = arena_take(file_sectors / 8 + 1);
  const uint32_t fat_sectors = u32(h + 0x2C);
  if (fat_sectors > file_sectors) fail("more FAT sectors than the file has");

  /* Where each FAT sector lies: the header's 109, then the DIFAT chain's. */
  fat_place = arena_take((size_t)fat_sectors * 4);
  fat_sec = arena_take((size_t)fat_sectors * sizeof *fat_sec);
  for (; fat_known < fat_sectors && fat_known < HEADER_FAT_SECTORS; ++fat_known)
    fat_place[fat_known] = u32(h + 0x4C + 4 * fat_known);
  unsigned char* difat = arena_take(ss);
  for (uint32_t next = u32(h + 0x44); fat_known < fat_sectors && next < END_MARK;) {
    read_sector(next, difat);
    claim(next);
    for (uint32_t i = 0; i + 1 < ss / 4 && fat_known < fat_sectors; ++i)
      fat_place[fat_known++] = u32(difat + 4 * i);
    next = u32(difat + ss - 4);
  }

  dir_sectors = follow_chain(u32(h + 0x30), 0, &dir_chain);
  entries = (uint64_t)dir_sectors * (ss / ENTRY);
  dir_sec = arena_take((size_t)dir_sectors * sizeof *dir_sec);
  reached = arena_take((entries + 63) / 64 * 8);
  if (entries == 0) fail("the directory is empty");
  const unsigned char* root = entry(0);
  if (root[0x42] != 5) fail("the first entry is not the root");

  /* The lookup, one name at a time. */
  const unsigned char* e = root;
  for (const char* p = argv[2]; *p != '\0';) {
    if (e[0x42] == 2) fail("a stream holds no elements");
    uint16_t name[NAME_MOST];
    uint32_t units = 0;
    for (; *p != '\0' && *p != '/'; ++p) {
      if (units == NAME_MOST) fail("a name is too long");
      name[units++] = (unsigned char)*p; /* ASCII names: enough for the bench */
    }
    if (*p == '/') ++p;
    const unsigned char* found = NULL;
    for (uint32_t id = u32(e + 0x4C); id != NO_ENTRY && found == NULL;) {
      const unsigned char* x = reach(id);
      const int c = compare(name, units, x);
      if (c == 0) found = x;
      id = u32(x + (c < 0 ? 0x44 : 0x48));
    }
    if (found == NULL) {
      fprintf(stderr, "path_floor: no element '%s'\n", argv[2]);
      return 2;
    }
    e = found;
  }
  if (listing) {
    if (e[0x42] == 2) fail("not a storage");
    list(e);
    return 0;
  }
  if (e[0x42] != 2) fail("not a stream");

  uint64_t size = u32(e + 0x78) | (version == 4 ? (uint64_t)u32(e + 0x7C) << 32 : 0);
  const uint32_t start = u32(e + 0x74);
  unsigned char* data = arena_take(size);
  if (size >= MINI_CUTOFF) {
    const uint64_t want = (size + ss - 1) / ss;
    if (want > file_sectors) fail("a stream is larger than the file");
    uint32_t* chain = NULL;
    if (follow_chain(start, (uint32_t)want, &chain) != want) fail("a chain ends early");
    for (uint64_t i = 0; i < want; ++i) {
      claim(chain[i]);
      const uint64_t n = size - i * ss < ss ? size - i * ss : ss;
      if (pread(fd, data + i * ss, n, (off_t)((uint64_t)chain[i] + 1) * ss) != (ssize_t)n)
        fail("the file ends inside a sector it needs");
    }
  } else if (size > 0) {
    /* The stream's mini chain through the mini FAT, whose sectors are read as reached. */
    const uint64_t mini_size = u32(root + 0x78);
    const uint64_t mini_sectors = (mini_size + MINI - 1) / MINI;
    const uint32_t want = (uint32_t)((size + MINI - 1) / MINI);
    uint32_t* minifat_chain = NULL;
    const uint32_t minifat_sectors = follow_chain(u32(h + 0x3C), 0, &minifat_chain);
    unsigned char** minifat = arena_take((size_t)minifat_sectors * sizeof *minifat);
    uint32_t mini[MINI_CUTOFF / MINI];
    uint32_t n = 0, last = 0;
    for (uint32_t m = start; m < END_MARK && n < want;) {
      if (m >= mini_sectors) fail("a mini chain reaches past the mini stream");
      mini[n++] = m;
      if (m > last) last = m;
      const uint32_t k = m / (ss / 4);
      if (k >= minifat_sectors) fail("a mini chain runs past the mini FAT");
      if (minifat[k] == NULL) {
        minifat[k] = arena_take(ss);
        read_sector(minifat_chain[k], minifat[k]);
        claim(minifat_chain[k]);
      }
      m = u32(minifat[k] + 4 * (m % (ss / 4)));
    }
    if (n != want) fail("a mini chain ends early");
    /* No mini sector twice in the stream's own chain (at most 64 of them); the mini
     * stream's chain, followed as far as the last of them, is claimed in the file's. */
    for (uint32_t i = 0; i < n; ++i)
      for (uint32_t j = 0; j < i; ++j)
        if (mini[i] == mini[j]) fail("a mini chain loops");
    uint32_t* stream_chain = NULL;
    const uint32_t reach_to = (uint32_t)((uint64_t)last * MINI / ss) + 1;
    if (follow_chain(u32(root + 0x74), reach_to, &stream_chain) != reach_to)
      fail("the mini stream's chain ends early");
    for (uint32_t i = 0; i < reach_to; ++i) claim(stream_chain[i]);
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t at = (uint64_t)mini[i] * MINI;
      const uint64_t len = size - (uint64_t)i * MINI < MINI ? size - (uint64_t)i * MINI : MINI;
      const uint64_t s = stream_chain[at / ss];
      if (pread(fd, data + (size_t)i * MINI, len, (off_t)((s + 1) * ss + at % ss)) != (ssize_t)len)
        fail("the file ends inside a sector it needs");
    }
  }
  if (fwrite(data, 1, size, stdout) != size || fflush(stdout) != 0) fail("cannot write the stream");
  return 0;
}
