/* The libgsf writer as a library: packs a folder tree (folder = storage, file = stream)
 * into a compound file, children added in byte order of their names. libgsf writes
 * version 3 with 512-byte sectors, version 4 with -b 4096.
 * Usage: gsf_pack [-b 512|4096] SRC_DIR OUT */
#include <errno.h>
#include <fcntl.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-output-stdio.h>
#include <gsf/gsf-utils.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tally.h"
#include "tree_walk.h"

/* Copies a folder tree into a new compound file by handing three callbacks to tree_walk, with
   libgsf objects passed as untyped parents. Folders become storages and file contents pass through
   the one shared buffer, so main must allocate it before the walk starts. The root is closed only
   after the walk. */
static guint8* buf;

/* TRUE asks libgsf for a storage; the reference returned is given up in leave_folder. */
static void* enter_folder(void* parent, const char* name) {
  return gsf_outfile_new_child(GSF_OUTFILE(parent), name, TRUE);
}

/* The reference is dropped even when closing fails, so callers must not touch the child
   afterwards. */
static int close_child(GsfOutput* child) {
  int ok = gsf_output_close(child);
  g_object_unref(child);
  if (!ok) fprintf(stderr, "gsf_pack: closing an element failed\n");
  return ok ? 0 : -1;
}

static int leave_folder(void* folder) {
  return close_child(GSF_OUTPUT(folder));
}

static int add_stream(void* parent, const char* name, int fd) {
  GsfOutput* child = gsf_outfile_new_child(GSF_OUTFILE(parent), name, FALSE);
  if (child == NULL) return -1;
  for (;;) {
    ssize_t got = read(fd, buf, TALLY_CHUNK);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fprintf(stderr, "gsf_pack: %s: %s\n", name, strerror(errno));
    /* End of file and a read error both close the child, but a read error outranks the result of
       closing. */
    if (got <= 0) {
      int rc = close_child(child);
      return got < 0 ? -1 : rc;
    }
    if (!gsf_output_write(child, (size_t)got, buf)) {
      fprintf(stderr, "gsf_pack: writing %s failed\n", name);
      close_child(child);
      return -1;
    }
  }
}

int main(int argc, char** argv) {
  guint sector = 512;
  int first = 1;
  if (argc > 2 && !strcmp(argv[1], "-b")) {
    sector = (guint)atoi(argv[2]);
    first = 3;
  }
  /* With "-b 4096 SRC OUT" argc is 5 and first is 3, leaving the two paths. Text atoi cannot parse
     gives 0 and is refused here. */
  if (argc - first != 2 || (sector != 512 && sector != 4096)) {
    fprintf(stderr, "usage: gsf_pack [-b 512|4096] SRC_DIR OUT\n");
    return 2;
  }
  const char *src = argv[first], *out = argv[first + 1];
  int dir_fd = open(src, O_RDONLY | O_DIRECTORY);
  if (dir_fd < 0) {
    fprintf(stderr, "gsf_pack: %s: %s\n", src, strerror(errno));
    return 1;
  }
  gsf_init();
  buf = malloc(TALLY_CHUNK);
  GError* err = NULL;
  GsfOutput* sink = gsf_output_stdio_new(out, &err);
  if (sink == NULL || buf == NULL) {
    fprintf(stderr, "gsf_pack: %s: %s\n", out, err ? err->message : "cannot create");
    return 1;
  }
  GsfOutfile* ole = gsf_outfile_msole_new_full(sink, sector, 64);
  /* The writer holds its own reference to the sink. */
  g_object_unref(sink);
  struct tree_visitor visitor = {enter_folder, leave_folder, add_stream};
  int rc = tree_walk(dir_fd, ole, &visitor);
  /* Closed even after a failed walk; a failure here fails the run although every stream was added. */
  if (!gsf_output_close(GSF_OUTPUT(ole))) {
    fprintf(stderr, "gsf_pack: closing %s failed\n", out);
    rc = -1;
  }
  g_object_unref(ole);
  close(dir_fd);
  free(buf);
  gsf_shutdown();
  return rc == 0 ? 0 : 1;
}
