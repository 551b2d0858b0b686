/*
 * Lists a folder into a sorted array and closes the listing before opening any entry. Files go to
 * the visitor; subfolders recurse with the context it returned. Each level keeps its descriptor
 * open meanwhile, so depth is bounded by the process's descriptor limit.
 */
#include "tree_walk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int by_bytes(const void* a, const void* b) {
  return strcmp(*(char* const*)a, *(char* const*)b);
}

/* The names in a folder, sorted; *count receives their number. NULL on failure. */
static char** sorted_names(int dir_fd, size_t* count) {
  /* closedir closes the descriptor given to fdopendir, so a duplicate keeps dir_fd usable for
     openat. */
  int own = dup(dir_fd);
  DIR* dir = own < 0 ? NULL : fdopendir(own);
  if (dir == NULL) {
    if (own >= 0) close(own);
    return NULL;
  }
  /* The duplicate shares dir_fd's offset, which an earlier listing may have left at the end. */
  rewinddir(dir);
  size_t n = 0, cap = 16;
  char** names = malloc(cap * sizeof *names);
  struct dirent* e;
  while (names != NULL && (e = readdir(dir)) != NULL) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    if (n == cap) {
      char** more = realloc(names, (cap *= 2) * sizeof *names);
      if (more == NULL) break;
      names = more;
    }
    names[n++] = strdup(e->d_name);
  }
  closedir(dir);
  if (names == NULL) return NULL;
  qsort(names, n, sizeof *names, by_bytes);
  *count = n;
  return names;
}

int tree_walk(int dir_fd, void* context, const struct tree_visitor* visitor) {
  size_t count = 0;
  char** names = sorted_names(dir_fd, &count);
  if (names == NULL) {
    fprintf(stderr, "cannot list a folder: %s\n", strerror(errno));
    return -1;
  }
  int rc = 0;
  for (size_t i = 0; i < count; i++) {
    /* After a failure the loop only frees the remaining names. */
    if (rc != 0) {
      free(names[i]);
      continue;
    }
    int fd = openat(dir_fd, names[i], O_RDONLY | O_NOFOLLOW);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      /* O_NOFOLLOW makes a symbolic link fail with ELOOP, which is no error here; fd >= 0 means
         fstat failed. */
      if (fd >= 0 || errno != ELOOP) {
        fprintf(stderr, "%s: %s\n", names[i], strerror(errno));
        rc = -1;
      }
    } else if (S_ISDIR(st.st_mode)) {
      void* child = visitor->enter_folder(context, names[i]);
      if (child == NULL || tree_walk(fd, child, visitor) != 0) rc = -1;
      /* Runs even when the walk below failed, so every non-null context gets its leave_folder. */
      if (child != NULL && visitor->leave_folder(child) != 0) rc = -1;
    } else if (S_ISREG(st.st_mode)) {
      if (visitor->file(context, names[i], fd) != 0) rc = -1;
    }
    if (fd >= 0) close(fd);
    free(names[i]);
  }
  free(names);
  return rc;
}
