/* Walks a folder tree depth first, children in byte order of their names, the order in
 * which the writers of the benchmarks add elements. Every entry is opened relative to its
 * folder's descriptor, so the 1,000-level tree never hands the kernel a long path.
 * Symbolic links and special files are skipped. */
#ifndef BENCH_PEERS_TREE_WALK_H
#define BENCH_PEERS_TREE_WALK_H

struct tree_visitor {
  /* A folder named `name`; returns the context for its children, NULL to stop. */
  void* (*enter_folder)(void* parent, const char* name);
  /* After the folder's last child. */
  int (*leave_folder)(void* folder);
  /* A regular file, open for reading as `fd` (the walker closes it). 0 on success. */
  int (*file)(void* parent, const char* name, int fd);
};

/* Walks the folder open as dir_fd (not closed). 0 on success; on the first failure, a
 * message on stderr and -1. */
int tree_walk(int dir_fd, void* context, const struct tree_visitor* visitor);

#endif
