/* Memory for the bench's C floors: one arena in 2 MiB pages where the system gives them,
 * handed out zeroed and never freed. On this kind of machine a fresh 4 KiB page costs
 * microseconds to fault in, and the tables of a large file, or even the few hundred pages a
 * lookup touches, would cost more in small pages than the work itself (the engine's heap is
 * in huge pages for the same reason). The program including this defines fail(), which
 * must not return. */
#ifndef BENCH_PEERS_HUGE_ARENA_H
#define BENCH_PEERS_HUGE_ARENA_H

#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>

static void fail(const char* what);

#define ARENA ((size_t)1 << 30) /* address space only, until touched */
#define HUGE_PAGE ((size_t)2 << 20)

static inline void* arena_take(size_t n) {
  static unsigned char *next, *end;
  if (next == NULL) {
    unsigned char* p = mmap(NULL, ARENA + HUGE_PAGE, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) fail("out of memory");
    next = (unsigned char*)(((uintptr_t)p + HUGE_PAGE - 1) & ~(uintptr_t)(HUGE_PAGE - 1));
    end = next + ARENA;
    (void)madvise(next, ARENA, MADV_HUGEPAGE);
  }
  n = (n + 63) & ~(size_t)63;
  if (n > (size_t)(end - next)) fail("out of memory");
  void* p = next;
  next += n;
  return p;
}

#endif
