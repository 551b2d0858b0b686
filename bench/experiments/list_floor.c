/* The least a listing of a compound file can cost as a whole process: a small C program
 * that reads the header, the DIFAT, the FAT sectors the directory's chain runs through and
 * the directory, and prints one line per stream or storage ("S<TAB>SIZE<TAB>NAME", the name alone,
 * not its path). It checks nothing, builds no tree and walks no storage, so any real lister costs
 * more; held against half of `cat FILE > /dev/null`, it shows whether a listing goal is in
 * reach at all. Names are printed as their low bytes, which is exact for the bench's
 * ASCII names.
 *
 *   cc -O2 -o list_floor bench/experiments/list_floor.c
 *   hyperfine -N 'list_floor FILE' 'cat FILE'   (the output goes to /dev/null)
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static uint32_t u32(const unsigned char* p) {
  return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void fail(const char* what) {
  fprintf(stderr, "list_floor: %s\n", what);
  exit(1);
}

static void read_at(int fd, void* out, size_t n, uint64_t at) {
  if (pread(fd, out, n, (off_t)at) != (ssize_t)n) fail("short read");
}

/* The FAT as far as a chain needs it: one sector held, read when the chain leaves it. */
struct fat {
  uint32_t* sector_at; /* where each FAT sector lies */
  uint32_t sectors, per, ss, held;
  unsigned char* sector;
};

static uint32_t next_in_chain(int fd, struct fat* f, uint32_t s) {
  const uint32_t k = s / f->per;
  if (k >= f->sectors) fail("chain past the FAT");
  if (k != f->held) {
    read_at(fd, f->sector, f->ss, (uint64_t)(f->sector_at[k] + 1) * f->ss);
    f->held = k;
  }
  return u32(f->sector + 4 * (s % f->per));
}

int main(int argc, char** argv) {
  if (argc != 2) fail("usage: list_floor FILE");
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0) fail("cannot open");
  unsigned char h[512];
  read_at(fd, h, sizeof h, 0);
  const uint32_t ss = 1u << (h[0x1E] | h[0x1F] << 8);
  const uint32_t fat_sectors = u32(h + 0x2C), dir_start = u32(h + 0x30);
  uint32_t difat_next = u32(h + 0x44);
  const uint32_t per = ss / 4;
  /* Where each FAT sector lies (the header's 109, then the DIFAT chain's); of the FAT
   * itself only the sectors that the directory's chain runs through are read. */
  uint32_t* fat_at = malloc((size_t)fat_sectors * 4 + 4);
  unsigned char* sector = malloc(ss);
  unsigned char* fat_sector = malloc(ss);
  if (fat_at == NULL || sector == NULL || fat_sector == NULL) fail("out of memory");
  uint32_t done = 0;
  for (uint32_t i = 0; i < 109 && done < fat_sectors; ++i) fat_at[done++] = u32(h + 0x4C + 4 * i);
  while (done < fat_sectors && difat_next < 0xFFFFFFFA) {
    read_at(fd, sector, ss, (uint64_t)(difat_next + 1) * ss);
    for (uint32_t i = 0; i + 1 < per && done < fat_sectors; ++i)
      fat_at[done++] = u32(sector + 4 * i);
    difat_next = u32(sector + ss - 4);
  }
  struct fat fat = {fat_at, done, per, ss, 0xFFFFFFFF, fat_sector};
  /* The directory, in runs of consecutive sectors read at once (up to 64 KiB). */
  static char out[1 << 16];
  size_t used = 0;
  const uint32_t run_most = 65536 / ss;
  unsigned char* dir = malloc((size_t)run_most * ss);
  if (dir == NULL) fail("out of memory");
  uint32_t s = dir_start;
  while (s < 0xFFFFFFFA) {
    uint32_t first = s, count = 0;
    while (s < 0xFFFFFFFA && s == first + count && count < run_most) {
      s = next_in_chain(fd, &fat, s);
      ++count;
    }
    read_at(fd, dir, (size_t)count * ss, (uint64_t)(first + 1) * ss);
    for (size_t e = 0; e < (size_t)count * ss; e += 128) {
      const unsigned char* d = dir + e;
      const unsigned type = d[0x42];
      if (type != 1 && type != 2) continue;
      if (used + 128 > sizeof out) {
        if (write(1, out, used) != (ssize_t)used) fail("cannot write");
        used = 0;
      }
      out[used++] = type == 1 ? 'D' : 'S';
      out[used++] = '\t';
      char digits[10];
      unsigned n = 0;
      for (uint32_t v = u32(d + 0x78); n == 0 || v != 0; v /= 10)
        digits[n++] = (char)('0' + v % 10);
      while (n > 0) out[used++] = digits[--n];
      out[used++] = '\t';
      const unsigned name_bytes = d[0x40] | d[0x41] << 8;
      for (unsigned k = 0; k + 2 < name_bytes && k < 64; k += 2) out[used++] = (char)d[k];
      out[used++] = '\n';
    }
  }
  if (used > 0 && write(1, out, used) != (ssize_t)used) fail("cannot write");
  return 0;
}
