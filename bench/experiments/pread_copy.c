/* How fast the kernel copies a cached file into a reader's buffer, by where the buffer
 * sits: reads FILE whole with pread(2) in pieces of CHUNK bytes into a buffer DST bytes past
 * a 2 MiB boundary, starting at file offset OFF, PASSES times, and prints the medians of
 * wall, user and system time of one pass.
 *
 *   pread_copy FILE DST OFF [PASSES [MODE [CHUNK]]]
 *
 * MODE: plain   the buffer in 4 KiB pages, faulted in before the first pass (default);
 *       huge    the buffer in a mapping marked MADV_HUGEPAGE;
 *       fresh   a new mapping for every pass, so each pass pays the page faults of its
 *               buffer, as a program reading once does;
 *       seq     as plain, with POSIX_FADV_SEQUENTIAL on the file.
 * Build: cc -O2 -o pread_copy pread_copy.c */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define SPAN (8UL << 20)
#define ALIGN (2UL << 20)

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static double seconds(struct timeval t) { return t.tv_sec + t.tv_usec / 1e6; }

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

/* A buffer of SPAN / 2 bytes at a 2 MiB boundary, in a fresh mapping of SPAN bytes. */
static unsigned char* map_buffer(void** base, int huge) {
  *base = mmap(NULL, SPAN, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (*base == MAP_FAILED) {
    perror("mmap");
    exit(1);
  }
  unsigned char* p = (unsigned char*)(((unsigned long)*base + ALIGN - 1) & ~(ALIGN - 1));
  madvise(*base, SPAN, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  return p;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: pread_copy FILE DST OFF [PASSES [plain|huge|fresh|seq [CHUNK]]]\n");
    return 2;
  }
  long dst = atol(argv[2]), off = atol(argv[3]);
  int passes = argc > 4 ? atoi(argv[4]) : 5;
  const char* mode = argc > 5 ? argv[5] : "plain";
  size_t chunk = argc > 6 ? (size_t)atol(argv[6]) : (1u << 20);
  if (passes < 1 || passes > 64 || chunk + (size_t)dst > SPAN / 2) return 2;
  int fd = open(argv[1], O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    perror(argv[1]);
    return 1;
  }
  if (!strcmp(mode, "seq")) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  int fresh = !strcmp(mode, "fresh");
  void* base;
  unsigned char* p = map_buffer(&base, !strcmp(mode, "huge"));
  if (!fresh) memset(p, 1, SPAN / 2);
  double wall[64], user[64], sys[64];
  for (int k = 0; k < passes; k++) {
    if (fresh && k > 0) {
      munmap(base, SPAN);
      p = map_buffer(&base, 0);
    }
    struct rusage r0, r1;
    getrusage(RUSAGE_SELF, &r0);
    double t0 = now();
    for (off_t o = off; o < st.st_size;) {
      ssize_t got = pread(fd, p + dst, chunk, o);
      if (got <= 0) break;
      o += got;
    }
    double t1 = now();
    getrusage(RUSAGE_SELF, &r1);
    wall[k] = t1 - t0;
    user[k] = seconds(r1.ru_utime) - seconds(r0.ru_utime);
    sys[k] = seconds(r1.ru_stime) - seconds(r0.ru_stime);
  }
  qsort(wall, passes, sizeof *wall, by_value);
  qsort(user, passes, sizeof *user, by_value);
  qsort(sys, passes, sizeof *sys, by_value);
  printf("dst+%ld off+%ld %s chunk %zu: wall %.3f s, user %.3f s, system %.3f s (medians of %d)\n", dst,
         off, mode, chunk, wall[passes / 2], user[passes / 2], sys[passes / 2], passes);
  return 0;
}
