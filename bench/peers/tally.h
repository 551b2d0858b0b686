/* What every reader of the benchmarks prints, so that results compare as text.
 *   LIST:   one line per element below the root, "D<TAB>0<TAB>path" for a storage and
 *           "S<TAB>size<TAB>path" for a stream, path '/'-separated in UTF-8.
 *   CATALL: "streams=N bytes=B sumcrc=S", S the decimal sum of the zlib CRC-32 of every
 *           stream read in full. */
#ifndef BENCH_PEERS_TALLY_H
#define BENCH_PEERS_TALLY_H

#include <stdio.h>

/* Reads are done in pieces of this size, the same for every reader. */
#define TALLY_CHUNK (1u << 20)

struct tally {
  unsigned long long streams;
  unsigned long long bytes;
  unsigned long long sumcrc;
};

static inline void tally_add(struct tally* t, unsigned long crc, unsigned long long size) {
  t->streams += 1;
  t->bytes += size;
  t->sumcrc += crc;
}

static inline void tally_print(const struct tally* t) {
  printf("streams=%llu bytes=%llu sumcrc=%llu\n", t->streams, t->bytes, t->sumcrc);
}

static inline void list_storage(const char* path) {
  printf("D\t0\t%s\n", path);
}

static inline void list_stream(const char* path, unsigned long long size) {
  printf("S\t%llu\t%s\n", size, path);
}

#endif
