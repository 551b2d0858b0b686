/* The floor of WRITE: the bytes of every file of a folder tree, in the writers' order,
 * into one plain file, with none of a container's structure. With --sync the output is
 * made durable before the program ends, for comparison with writers that sync on close.
 * Usage: cattree [--sync] SRC_DIR OUT */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tally.h"
#include "tree_walk.h"

static int out_fd;
static unsigned char* buf;

static void* enter_folder(void* parent, const char* name) {
  (void)name;
  return parent;
}

static int leave_folder(void* folder) {
  (void)folder;
  return 0;
}

static int copy_file(void* parent, const char* name, int fd) {
  (void)parent;
  for (;;) {
    ssize_t got = read(fd, buf, TALLY_CHUNK);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) fprintf(stderr, "cattree: %s: %s\n", name, strerror(errno));
      return got < 0 ? -1 : 0;
    }
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(out_fd, buf + done, (size_t)(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        fprintf(stderr, "cattree: write: %s\n", strerror(errno));
        return -1;
      }
      done += put;
    }
  }
}

int main(int argc, char** argv) {
  int sync_out = argc > 1 && !strcmp(argv[1], "--sync");
  if (argc != 3 + sync_out) {
    fprintf(stderr, "usage: cattree [--sync] SRC_DIR OUT\n");
    return 2;
  }
  const char *src = argv[1 + sync_out], *out = argv[2 + sync_out];
  int dir_fd = open(src, O_RDONLY | O_DIRECTORY);
  if (dir_fd < 0) {
    fprintf(stderr, "cattree: %s: %s\n", src, strerror(errno));
    return 1;
  }
  out_fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out_fd < 0) {
    fprintf(stderr, "cattree: %s: %s\n", out, strerror(errno));
    return 1;
  }
  buf = malloc(TALLY_CHUNK);
  struct tree_visitor visitor = {enter_folder, leave_folder, copy_file};
  if (buf == NULL || tree_walk(dir_fd, &out_fd, &visitor) != 0) return 1;
  if ((sync_out && fsync(out_fd) != 0) || close(out_fd) != 0) {
    fprintf(stderr, "cattree: %s: %s\n", out, strerror(errno));
    return 1;
  }
  free(buf);
  close(dir_fd);
  return 0;
}
