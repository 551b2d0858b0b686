/* The floor of CATALL: reads one file from start to end in 1 MiB pieces with read(2)
 * and runs zlib's CRC-32 over every byte, which is the least work any reader of a
 * compound file must do to check all its streams. Prints "bytes=B crc=C".
 * Usage: crcfile FILE */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include "tally.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: crcfile FILE\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0) {
    fprintf(stderr, "crcfile: %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  unsigned char* buf = malloc(TALLY_CHUNK);
  if (buf == NULL) return 1;
  uLong crc = crc32(0L, Z_NULL, 0);
  unsigned long long bytes = 0;
  for (;;) {
    ssize_t got = read(fd, buf, TALLY_CHUNK);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      fprintf(stderr, "crcfile: %s: %s\n", argv[1], strerror(errno));
      return 1;
    }
    if (got == 0) break;
    crc = crc32(crc, buf, (uInt)got);
    bytes += (unsigned long long)got;
  }
  close(fd);
  free(buf);
  printf("bytes=%llu crc=%lu\n", bytes, crc);
  return 0;
}
