/* Little-endian fields of a compound file, for the bench's C floors. */
#ifndef BENCH_PEERS_LITTLE_ENDIAN_H
#define BENCH_PEERS_LITTLE_ENDIAN_H

#include <stdint.h>

static inline uint32_t u16(const unsigned char* p) {
  return p[0] | (uint32_t)p[1] << 8;
}

static inline uint32_t u32(const unsigned char* p) {
  return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

#endif
