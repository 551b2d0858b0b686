/* The libgsf reader as a library, doing the benchmark jobs (see tally.h):
 *   gsf_peer [-m] list FILE
 *   gsf_peer [-m] catall FILE
 * The file is read through stdio, as the gsf command does, or memory-mapped with -m. */
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-utils.h>
#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include "tally.h"

static struct tally totals;
static guint8* buf;

/* Reads one stream in full, a chunk at a time, and adds its CRC to the totals. */
static int read_stream(GsfInput* in, const char* path) {
  gsf_off_t left = gsf_input_size(in);
  uLong crc = crc32(0L, Z_NULL, 0);
  unsigned long long size = (unsigned long long)left;
  while (left > 0) {
    size_t want = left > (gsf_off_t)TALLY_CHUNK ? TALLY_CHUNK : (size_t)left;
    if (gsf_input_read(in, want, buf) == NULL) {
      fprintf(stderr, "gsf_peer: reading %s failed\n", path);
      return -1;
    }
    crc = crc32(crc, buf, (uInt)want);
    left -= (gsf_off_t)want;
  }
  tally_add(&totals, crc, size);
  return 0;
}

static int walk(GsfInfile* storage, GString* path, int catall) {
  int count = gsf_infile_num_children(storage);
  for (int i = 0; i < count; i++) {
    GsfInput* child = gsf_infile_child_by_index(storage, i);
    if (child == NULL) {
      fprintf(stderr, "gsf_peer: cannot open child %d of %s\n", i, path->str);
      return -1;
    }
    gsize at = path->len;
    if (at) g_string_append_c(path, '/');
    g_string_append(path, gsf_infile_name_by_index(storage, i));
    int rc = 0;
    /* A stream answers -1 children; a storage, even an empty one, 0 or more. */
    if (GSF_IS_INFILE(child) && gsf_infile_num_children(GSF_INFILE(child)) >= 0) {
      if (!catall) list_storage(path->str);
      rc = walk(GSF_INFILE(child), path, catall);
    } else if (catall) {
      rc = read_stream(child, path->str);
    } else {
      list_stream(path->str, (unsigned long long)gsf_input_size(child));
    }
    g_string_truncate(path, at);
    g_object_unref(child);
    if (rc != 0) return rc;
  }
  return 0;
}

int main(int argc, char** argv) {
  int first = 1, mapped = 0;
  if (argc > 1 && !strcmp(argv[1], "-m")) {
    mapped = 1;
    first = 2;
  }
  if (argc - first != 2 || (strcmp(argv[first], "list") && strcmp(argv[first], "catall"))) {
    fprintf(stderr, "usage: gsf_peer [-m] list|catall FILE\n");
    return 2;
  }
  int catall = !strcmp(argv[first], "catall");
  const char* file = argv[first + 1];
  gsf_init();
  GError* err = NULL;
  GsfInput* src = mapped ? gsf_input_mmap_new(file, &err) : gsf_input_stdio_new(file, &err);
  GsfInfile* ole = src ? gsf_infile_msole_new(src, &err) : NULL;
  if (src) g_object_unref(src);
  if (ole == NULL) {
    fprintf(stderr, "gsf_peer: %s: %s\n", file, err ? err->message : "cannot open");
    return 1;
  }
  static char out_buf[1 << 16];
  setvbuf(stdout, out_buf, _IOFBF, sizeof out_buf);
  buf = g_malloc(TALLY_CHUNK);
  GString* path = g_string_new("");
  int rc = walk(ole, path, catall);
  if (rc == 0 && catall) tally_print(&totals);
  fflush(stdout);
  g_string_free(path, TRUE);
  g_free(buf);
  g_object_unref(ole);
  gsf_shutdown();
  return rc == 0 ? 0 : 1;
}
