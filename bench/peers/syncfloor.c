/* The floor of a small durable change to a file: opens FILE for writing and makes the
 * change of floor_change.h (4 KiB written over the first 4 KiB, then the given syncs).
 * Usage: syncfloor FILE [fsync|fdatasync|range|dirsync]... */
#define _GNU_SOURCE
#include "floor_change.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: syncfloor FILE [fsync|fdatasync|range|dirsync]...\n");
    return 2;
  }
  int fd = open(argv[1], O_RDWR | O_CLOEXEC);
  if (fd < 0) return floor_failed("syncfloor", "opening", argv[1]);
  return floor_change("syncfloor", argv[1], fd, argv + 2, argc - 2);
}
