/* The least a safe listing of a compound file can cost as a whole process: a small C program
 * that prints the LIST lines every reader of the benchmarks prints (tally.h), making only the
 * checks without which a listing of a damaged file could loop, crash or print an element
 * twice. It
 *   - reads the header and checks its signature, that the sector shift matches the version
 *     and that the directory starts inside the file;
 *   - reads the DIFAT, and of the FAT only the sectors the directory's chain runs through
 *     (and those beside them in the file, read in the same pread);
 *     it follows that chain no further than the file has sectors (a longer chain loops) and
 *     to no sector past the end of the file;
 *   - reads the directory whole, each run of consecutive sectors in one pread;
 *   - walks the tree from the root entry, each storage's elements through their sibling
 *     tree, without recursion (a file may nest storages thousands deep): every link must
 *     name an entry inside the directory, in use (a storage or a stream) and not the root,
 *     and reach it for the first time in the whole walk (a bitmap of the entries reached);
 *   - builds each element's path, its UTF-16 names in UTF-8 (a lone surrogate as U+FFFD),
 *     and prints one line for it through a large stdio buffer.
 * It checks no name's order, no part of the FAT outside the directory's chain and no
 * stream's chain: a lister may leave those to whoever opens a stream. So any safe lister
 * costs at least this much, and held against half of `cat FILE`, it shows whether the LIST
 * goal is within reach of one at all. A failure is one line on standard error, exit 1.
 *
 *   cc -O2 -Wall -Wextra -o list_floor bench/peers/list_floor.c   (or the bench's build)
 *   list_floor FILE | sort | diff - <(cfb_jobs list FILE | sort)
 *   hyperfine -N 'list_floor FILE' 'cfb_jobs list FILE' 'cat FILE'   (output to /dev/null) */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "cfb_header.h"
#include "little_endian.h"

#define END_MARK 0xFFFFFFFAu /* sector numbers and entry ids from here on are special */
#define NO_ENTRY 0xFFFFFFFFu
#define HEADER_FAT_SECTORS 109
#define ENTRY 128
#define NAME_MOST 31  /* UTF-16 code units of a name, without its terminator */
#define PIECE_MOST 94 /* '/' and a name in UTF-8: 3 bytes for each code unit at most */
#define LINE_HEAD 24  /* "S<TAB>size<TAB>" at most */
#define OUT_BUFFER (1u << 20)

static void fail(const char* what) {
  fprintf(stderr, "list_floor: %s\n", what);
  exit(1);
}

static void* need(size_t n) {
  void* p = malloc(n ? n : 1);
  if (p == NULL) fail("out of memory");
  return p;
}

/* Memory for the directory and the output, in 2 MiB pages where the system gives them: on
 * this kind of machine a fresh 4 KiB page costs microseconds to fault in (3.5 ms per MiB
 * against 0.1 ms in 2 MiB pages), more than the listing itself; the engine's heap is in
 * huge pages for the same reason. */
#define HUGE_PAGE ((size_t)2 << 20)
static unsigned char* fresh(size_t n) {
  n = (n + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  unsigned char* p = mmap(NULL, n + HUGE_PAGE, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) fail("out of memory");
  p = (unsigned char*)(((uintptr_t)p + HUGE_PAGE - 1) & ~(uintptr_t)(HUGE_PAGE - 1));
  (void)madvise(p, n, MADV_HUGEPAGE);
  return p;
}

static void read_at(int fd, void* out, size_t n, uint64_t at) {
  if (pread(fd, out, n, (off_t)at) != (ssize_t)n) fail("the file ends inside a sector it needs");
}

/* The FAT as far as the directory's chain needs it: a FAT sector is read when the chain
 * first reaches a sector it describes, together with the FAT sectors that follow it in the
 * file (up to 64 KiB), which the chain of a directory written in one piece reaches next: one
 * pread of them costs less than a pread each. */
#define FAT_READ_MOST 65536
struct fat {
  int fd;
  uint32_t ss, per;       /* sector size, links per FAT sector */
  uint64_t file_sectors;  /* sectors that start inside the file */
  uint32_t known;         /* FAT sectors whose place the DIFAT gives */
  uint32_t* place;        /* where each FAT sector lies */
  unsigned char** sector; /* each FAT sector once read, else NULL */
};

static uint32_t next_link(struct fat* f, uint32_t s) {
  const uint32_t k = s / f->per;
  if (k >= f->known) fail("the directory's chain runs past the FAT");
  if (f->sector[k] == NULL) {
    if (f->place[k] >= f->file_sectors) fail("a FAT sector lies past the end of the file");
    uint32_t n = 1;
    while (k + n < f->known && f->sector[k + n] == NULL && f->place[k + n] == f->place[k] + n &&
           f->place[k + n] < f->file_sectors && (n + 1) * f->ss <= FAT_READ_MOST)
      ++n;
    unsigned char* sectors = need((size_t)n * f->ss);
    read_at(f->fd, sectors, (size_t)n * f->ss, (uint64_t)(f->place[k] + 1) * f->ss);
    for (uint32_t i = 0; i < n; ++i) f->sector[k + i] = sectors + (size_t)i * f->ss;
  }
  return u32(f->sector[k] + 4 * (s % f->per));
}

/* A run of consecutive directory sectors. */
struct run {
  uint32_t first, count;
};

/* Appends '/' (unless at the start) and the entry's name in UTF-8 to `out`; returns the end. */
static char* put_name(char* out, int at_start, const unsigned char* entry) {
  if (!at_start) *out++ = '/';
  uint32_t units = u16(entry + 0x40) / 2;
  units = units > 0 ? units - 1 : 0; /* the terminator */
  if (units > NAME_MOST) units = NAME_MOST;
  for (uint32_t i = 0; i < units; ++i) {
    uint32_t c = u16(entry + 2 * i);
    if (c < 0x80) {
      *out++ = (char)c;
      continue;
    }
    if (c >= 0xD800 && c < 0xE000) {
      const uint32_t low = i + 1 < units ? u16(entry + 2 * i + 2) : 0;
      if (c < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      } else {
        c = 0xFFFD; /* a lone surrogate */
      }
    }
    if (c < 0x800) {
      *out++ = (char)(0xC0 | c >> 6);
    } else if (c < 0x10000) {
      *out++ = (char)(0xE0 | c >> 12);
      *out++ = (char)(0x80 | (c >> 6 & 0x3F));
    } else {
      *out++ = (char)(0xF0 | c >> 18);
      *out++ = (char)(0x80 | (c >> 12 & 0x3F));
      *out++ = (char)(0x80 | (c >> 6 & 0x3F));
    }
    *out++ = (char)(0x80 | (c & 0x3F));
  }
  return out;
}

/* An entry waiting to be listed, and the length of its storage's path. */
struct pending {
  uint32_t id, base;
};

struct walk {
  uint64_t entries;
  uint64_t* reached; /* one bit per entry */
  struct pending* stack;
  size_t depth;
};

/* Takes the link to `id` (NO_ENTRY for none) for listing once it is proved to lead to an
 * entry of the directory other than the root, not reached before. */
static void follow(struct walk* w, uint32_t id, uint32_t base) {
  if (id == NO_ENTRY) return;
  if (id >= w->entries) fail("a link leads past the directory");
  if (id == 0) fail("a link leads to the root");
  if (w->reached[id >> 6] >> (id & 63) & 1) fail("an entry is reached twice");
  w->reached[id >> 6] |= (uint64_t)1 << (id & 63);
  w->stack[w->depth++] = (struct pending){id, base};
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: list_floor FILE\n");
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open the file");
  struct cfb_header header;
  read_cfb_header(fd, &header);
  const unsigned char* h = header.raw;
  const uint32_t version = header.version, ss = header.ss, per = ss / 4;
  const uint64_t file_sectors = header.file_sectors;
  const uint32_t fat_sectors = u32(h + 0x2C), dir_start = u32(h + 0x30);
  if (dir_start >= file_sectors) fail("the directory starts past the end of the file");
  if (fat_sectors > file_sectors) fail("more FAT sectors than the file has");

  /* Where each FAT sector lies: the header's 109, then the DIFAT chain's. A chain that ends
   * early is no fault yet; only a link of the directory's chain the FAT then lacks is. */
  struct fat fat = {.fd = fd, .ss = ss, .per = per, .file_sectors = file_sectors};
  fat.place = need((size_t)fat_sectors * 4);
  fat.sector = calloc(fat_sectors ? fat_sectors : 1, sizeof *fat.sector);
  if (fat.sector == NULL) fail("out of memory");
  for (; fat.known < fat_sectors && fat.known < HEADER_FAT_SECTORS; ++fat.known)
    fat.place[fat.known] = u32(h + 0x4C + 4 * fat.known);
  unsigned char* difat = need(ss);
  for (uint32_t next = u32(h + 0x44); fat.known < fat_sectors && next < END_MARK;) {
    if (next >= file_sectors) fail("a DIFAT sector lies past the end of the file");
    read_at(fd, difat, ss, (uint64_t)(next + 1) * ss);
    for (uint32_t i = 0; i + 1 < per && fat.known < fat_sectors; ++i)
      fat.place[fat.known++] = u32(difat + 4 * i);
    next = u32(difat + ss - 4);
  }

  /* The directory's chain as runs of consecutive sectors. */
  size_t runs = 0, runs_most = 64;
  struct run* run = need(runs_most * sizeof *run);
  uint64_t dir_sectors = 0;
  for (uint32_t s = dir_start; s < END_MARK;) {
    if (s >= file_sectors) fail("the directory's chain runs past the end of the file");
    if (++dir_sectors > file_sectors) fail("the directory's chain loops");
    if (runs > 0 && run[runs - 1].first + run[runs - 1].count == s) {
      ++run[runs - 1].count;
    } else {
      if (runs == runs_most) {
        runs_most *= 2;
        run = realloc(run, runs_most * sizeof *run);
        if (run == NULL) fail("out of memory");
      }
      run[runs++] = (struct run){s, 1};
    }
    s = next_link(&fat, s);
  }
  unsigned char* out = fresh(OUT_BUFFER + dir_sectors * ss);
  unsigned char* dir = out + OUT_BUFFER;
  for (size_t r = 0, at = 0; r < runs; at += (size_t)run[r].count * ss, ++r)
    read_at(fd, dir + at, (size_t)run[r].count * ss, (uint64_t)(run[r].first + 1) * ss);

  struct walk w = {dir_sectors * (ss / ENTRY), NULL, NULL, 0};
  w.reached = calloc((w.entries + 63) / 64, 8);
  w.stack = need(w.entries * sizeof *w.stack);
  if (w.reached == NULL) fail("out of memory");
  if (dir[0x42] != 5) fail("the first entry is not the root");
  follow(&w, u32(dir + 0x4C), 0);

  /* The path of the entry being listed: its storage's path (the first `base` bytes, left in
   * place by every entry listed since, all of them inside that storage) and its name. */
  size_t path_most = 4096;
  char* room = need(LINE_HEAD + path_most + PIECE_MOST + 1);
  char* path = room + LINE_HEAD;
  setvbuf(stdout, (char*)out, _IOFBF, OUT_BUFFER);
  const int wide_sizes = version == 4; /* version 3 ignores the size's high half */
  while (w.depth > 0) {
    const struct pending p = w.stack[--w.depth];
    const unsigned char* e = dir + (size_t)p.id * ENTRY;
    const unsigned type = e[0x42];
    if (type != 1 && type != 2) fail("a link leads to an unused entry");
    while (p.base + PIECE_MOST > path_most) {
      if (path_most > UINT32_MAX / 4) fail("a path is too long");
      path_most *= 2;
      room = realloc(room, LINE_HEAD + path_most + PIECE_MOST + 1);
      if (room == NULL) fail("out of memory");
      path = room + LINE_HEAD;
    }
    char* end = put_name(path + p.base, p.base == 0, e);
    const uint32_t length = (uint32_t)(end - path);
    follow(&w, u32(e + 0x44), p.base);
    follow(&w, u32(e + 0x48), p.base);
    /* The line's kind and size go just before the path, so that it is written at once. */
    char* line = path;
    *--line = '\t';
    uint64_t size =
        type == 2 ? u32(e + 0x78) | (wide_sizes ? (uint64_t)u32(e + 0x7C) << 32 : 0) : 0;
    do *--line = (char)('0' + size % 10);
    while ((size /= 10) != 0);
    *--line = '\t';
    *--line = type == 1 ? 'D' : 'S';
    *end = '\n';
    fwrite_unlocked(line, 1, (size_t)(end + 1 - line), stdout);
    if (type == 1) follow(&w, u32(e + 0x4C), length);
  }
  if (fflush(stdout) != 0) fail("cannot write the listing");
  return 0;
}
