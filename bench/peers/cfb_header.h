/* The header of a compound file as the bench's C floors read it: the signature checked, the
 * sector shift matching the version. The program including this defines fail(), which must
 * not return. */
#ifndef BENCH_PEERS_CFB_HEADER_H
#define BENCH_PEERS_CFB_HEADER_H

#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "little_endian.h"

static void fail(const char* what);

struct cfb_header {
  unsigned char raw[512];
  uint32_t version, ss;  /* ss: the sector size */
  uint64_t file_sectors; /* sectors that start inside the file */
};

static inline void read_cfb_header(int fd, struct cfb_header* h) {
  struct stat st;
  if (fstat(fd, &st) != 0) fail("cannot open the file");
  if (pread(fd, h->raw, sizeof h->raw, 0) != (ssize_t)sizeof h->raw) fail("not a compound file");
  static const unsigned char signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (memcmp(h->raw, signature, sizeof signature) != 0) fail("not a compound file");
  h->version = u16(h->raw + 0x1A);
  const uint32_t shift = u16(h->raw + 0x1E);
  if (!((h->version == 3 && shift == 9) || (h->version == 4 && shift == 12)))
    fail("the sector size does not match the version");
  h->ss = 1u << shift;
  h->file_sectors = (uint64_t)st.st_size > h->ss ? ((uint64_t)st.st_size - 1) / h->ss : 0;
}

#endif
