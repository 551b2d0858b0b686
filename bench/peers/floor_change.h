/* The change a floor program makes: 4 KiB written over the first 4 KiB of an open file (the
 * bytes that are there, so the file stays as it was), then the given syncs in order, the
 * ones the change being compared makes (run.py finds them with strace):
 *   fsync | fdatasync   of the file
 *   range               sync_file_range of the file, waiting for the write-out
 *   dirsync             fsync of the folder that holds the file
 * Returns 0, 1 after a failed call (with a message on stderr naming `program`), or 2 for a
 * sync it does not know. */
#ifndef BENCH_PEERS_FLOOR_CHANGE_H
#define BENCH_PEERS_FLOOR_CHANGE_H

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static inline int floor_failed(const char* program, const char* what, const char* name) {
  fprintf(stderr, "%s: %s %s: %s\n", program, what, name, strerror(errno));
  return 1;
}

static inline int floor_change(const char* program, const char* file, int fd, char** syncs,
                               int count) {
  static unsigned char block[4096];
  ssize_t got = pread(fd, block, sizeof block, 0);
  if (got < 0) return floor_failed(program, "reading", file);
  if (pwrite(fd, block, (size_t)got, 0) != got) return floor_failed(program, "writing", file);
  for (int i = 0; i < count; i++) {
    const char* sync = syncs[i];
    int rc;
    if (!strcmp(sync, "fsync")) {
      rc = fsync(fd);
    } else if (!strcmp(sync, "fdatasync")) {
      rc = fdatasync(fd);
    } else if (!strcmp(sync, "range")) {
      rc = sync_file_range(
          fd, 0, 0,
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    } else if (!strcmp(sync, "dirsync")) {
      char copy[4096];
      snprintf(copy, sizeof copy, "%s", file);
      int dir = open(dirname(copy), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      rc = dir < 0 ? -1 : fsync(dir);
      if (dir >= 0) close(dir);
    } else {
      fprintf(stderr, "%s: unknown sync '%s'\n", program, sync);
      return 2;
    }
    if (rc != 0) return floor_failed(program, sync, file);
  }
  if (close(fd) != 0) return floor_failed(program, "closing", file);
  return 0;
}

#endif
