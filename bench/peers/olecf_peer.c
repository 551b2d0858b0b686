/* The libolecf reader doing the benchmark jobs (see tally.h):
 *   olecf_peer list FILE
 *   olecf_peer catall FILE */
#include <libolecf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "tally.h"

/* Opens a compound file with libolecf and walks its items depth first, either listing each element
   or reading every stream into a CRC tally. The walk, the stream reader and the error report share
   one path buffer, which grows by a name on the way down and is cut back after each child. The
   chunk buffer must exist before the walk begins. */
static struct tally totals;
static uint8_t* buf;
static char path[1 << 16];

/* Returns -1 in every case so that callers can report and return in one statement; the error may
   be NULL when the failed check was not the library's. */
static int failed(const char* what, libolecf_error_t** error) {
  fprintf(stderr, "olecf_peer: %s failed at '%s'\n", what, path);
  if (*error != NULL) {
    libolecf_error_fprint(*error, stderr);
    libolecf_error_free(error);
  }
  return -1;
}

static int read_stream(libolecf_item_t* item, uint32_t size) {
  libolecf_error_t* error = NULL;
  uLong crc = crc32(0L, Z_NULL, 0);
  for (uint32_t left = size; left > 0;) {
    size_t want = left > TALLY_CHUNK ? TALLY_CHUNK : left;
    ssize_t got = libolecf_stream_read_buffer(item, buf, want, &error);
    /* Bytes are still owed inside this loop, so a read of 0 is a failure too. A short read is
       fine, since only the bytes received are subtracted. */
    if (got <= 0) return failed("reading", &error);
    crc = crc32(crc, buf, (uInt)got);
    left -= (uint32_t)got;
  }
  tally_add(&totals, crc, size);
  return 0;
}

/* Visits the children of `storage`, whose path fills path[0..length). */
static int walk(libolecf_item_t* storage, size_t length, int catall) {
  libolecf_error_t* error = NULL;
  int count = 0;
  if (libolecf_item_get_number_of_sub_items(storage, &count, &error) != 1)
    return failed("counting children", &error);
  for (int i = 0; i < count; i++) {
    libolecf_item_t* item = NULL;
    if (libolecf_item_get_sub_item(storage, i, &item, &error) != 1)
      return failed("opening a child", &error);
    size_t at = length, name_size = 0;
    if (at) path[at++] = '/';
    int rc = 0;
    uint8_t type = 0;
    /* The size has to be fetched first, as it bounds the copy into path. With at = 10, a name_size
       of 65524 passes (65535 < 65536) and 65525 is refused. */
    if (libolecf_item_get_utf8_name_size(item, &name_size, &error) != 1 ||
        at + name_size + 1 >= sizeof path ||
        libolecf_item_get_utf8_name(item, (uint8_t*)path + at, name_size, &error) != 1 ||
        libolecf_item_get_type(item, &type, &error) != 1) {
      rc = failed("naming a child", &error);
    } else if (type == LIBOLECF_ITEM_TYPE_STORAGE) {
      if (!catall) list_storage(path);
      /* For "abc" with child "de", at is 4 and the child's path length becomes 6. */
      rc = walk(item, at + strlen(path + at), catall);
    } else if (type == LIBOLECF_ITEM_TYPE_STREAM) {
      uint32_t size = 0;
      if (libolecf_item_get_size(item, &size, &error) != 1)
        rc = failed("sizing a stream", &error);
      else if (catall)
        rc = read_stream(item, size);
      else
        list_stream(path, size);
    }
    /* Cuts off the slash and the child's name, so the next sibling starts from the storage's own
       path. */
    path[length] = '\0';
    libolecf_item_free(&item, NULL);
    if (rc != 0) return rc;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[1], "list") && strcmp(argv[1], "catall"))) {
    fprintf(stderr, "usage: olecf_peer list|catall FILE\n");
    return 2;
  }
  int catall = !strcmp(argv[1], "catall");
  libolecf_file_t* file = NULL;
  libolecf_item_t* root = NULL;
  libolecf_error_t* error = NULL;
  if (libolecf_file_initialize(&file, &error) != 1 ||
      libolecf_file_open(file, argv[2], LIBOLECF_OPEN_READ, &error) != 1 ||
      libolecf_file_get_root_item(file, &root, &error) != 1)
    return failed("opening the file", &error) ? 1 : 0;
  /* Static, because stdout goes on using the buffer until the program ends. */
  static char out_buf[1 << 16];
  setvbuf(stdout, out_buf, _IOFBF, sizeof out_buf);
  buf = malloc(TALLY_CHUNK);
  int rc = buf == NULL ? -1 : walk(root, 0, catall);
  /* Totals are printed only after a complete walk, never for a partial one. */
  if (rc == 0 && catall) tally_print(&totals);
  fflush(stdout);
  free(buf);
  libolecf_item_free(&root, NULL);
  libolecf_file_close(file, NULL);
  libolecf_file_free(&file, NULL);
  return rc == 0 ? 0 : 1;
}
