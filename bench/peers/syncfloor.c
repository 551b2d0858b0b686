/* The floor of a small durable change to a file: opens FILE for writing, writes 4 KiB over
 * its first 4 KiB (the bytes that are there, so the file stays as it was), then makes the
 * given syncs in order, the ones the change being compared makes (run.py finds them with
 * strace):
 *   fsync | fdatasync   of FILE
 *   range               sync_file_range of FILE, waiting for the write-out
 *   dirsync             fsync of the folder that holds FILE
 * Usage: syncfloor FILE [SYNC...] */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int fail(const char* what, const char* name) {
  fprintf(stderr, "syncfloor: %s %s: %s\n", what, name, strerror(errno));
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: syncfloor FILE [fsync|fdatasync|range|dirsync]...\n");
    return 2;
  }
  const char* file = argv[1];
  int fd = open(file, O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail("opening", file);
  static unsigned char block[4096];
  ssize_t got = pread(fd, block, sizeof block, 0);
  if (got < 0) return fail("reading", file);
  if (pwrite(fd, block, (size_t)got, 0) != got) return fail("writing", file);
  for (int i = 2; i < argc; i++) {
    const char* sync = argv[i];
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
      fprintf(stderr, "syncfloor: unknown sync '%s'\n", sync);
      return 2;
    }
    if (rc != 0) return fail(sync, file);
  }
  if (close(fd) != 0) return fail("closing", file);
  return 0;
}
