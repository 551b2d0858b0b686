/* What memory a process has never touched costs it, against memory it touches again: maps
 * MIB MiB (anonymous, aligned to 2 MiB), writes every byte of it once (the kernel gives
 * each page zeroed on its first touch) and once more, PASSES times with a new mapping each
 * time, and prints the first pass and the medians in ms and ms per MiB. The first pass may
 * meet pages the machine itself has not backed yet (a virtual machine's host); later passes
 * mostly get the pages the earlier ones gave back.
 *
 *   fresh_memory MIB [PASSES [MODE]]
 *
 * MODE: huge   the mapping marked MADV_HUGEPAGE (default): one fault per 2 MiB;
 *       small  marked MADV_NOHUGEPAGE: one fault per 4 KiB page.
 * A program that decodes a table into new memory pays the first figure for it; one that
 * reads through a buffer it reuses pays the second.
 * Build: cc -O2 -o fresh_memory fresh_memory.c */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

static double NowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int Less(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static double Median(double* v, int n) {
  qsort(v, n, sizeof *v, Less);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: fresh_memory MIB [PASSES [huge|small]]\n");
    return 2;
  }
  const size_t mib = strtoul(argv[1], NULL, 10);
  const int passes = argc > 2 ? atoi(argv[2]) : 15;
  const int huge = argc <= 3 || strcmp(argv[3], "small") != 0;
  const size_t bytes = mib << 20, align = (size_t)2 << 20;
  if (mib == 0 || passes <= 0) return 2;
  double* first = calloc(passes, sizeof *first);
  double* again = calloc(passes, sizeof *again);
  if (first == NULL || again == NULL) return 1;
  for (int p = 0; p < passes; ++p) {
    char* map =
        mmap(NULL, bytes + align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
      perror("mmap");
      return 1;
    }
    char* m = (char*)(((unsigned long)map + align - 1) & ~(unsigned long)(align - 1));
    madvise(m, bytes, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    const double t0 = NowMs();
    memset(m, 1, bytes);
    const double t1 = NowMs();
    memset(m, 2, bytes);
    const double t2 = NowMs();
    first[p] = t1 - t0;
    again[p] = t2 - t1;
    munmap(map, bytes + align);
  }
  printf("%zu MiB, first pass: first touch %.2f ms (%.3f ms/MiB)\n", mib, first[0], first[0] / mib);
  const double f = Median(first, passes), a = Median(again, passes);
  printf(
      "%zu MiB in %s pages, median of %d: first touch %.2f ms (%.3f ms/MiB), again %.2f ms "
      "(%.3f ms/MiB)\n",
      mib, huge ? "2 MiB" : "4 KiB", passes, f, f / mib, a, a / mib);
  return 0;
}
