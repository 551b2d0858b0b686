#include "platform/heap_pages.h"

#include <cstdint>
#include <cstdlib>

#include "huge_pages.h"

#if defined(__GLIBC__) && !defined(STG_HEAP_IS_THE_SANITIZERS)
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr std::uintptr_t kHugeMask = std::uintptr_t{kHugePage} - 1;
// glibc's heap: each block follows a two-word header, blocks are multiples of 16 bytes with
// their header, and a block is cut from the low end of the free "top" of the heap, whose
// own header then moves to just past it.
constexpr std::uintptr_t kHeader = 2 * sizeof(std::size_t);
constexpr std::size_t kProbe = 4096;  // larger than any block the allocator keeps cached
constexpr std::uintptr_t kProbeSpan = (kProbe + sizeof(std::size_t) + 15) & ~std::uintptr_t{15};
constexpr int kDefaultTopPad = 128 << 10;  // glibc's own

// Whether the process may use `bytes` of data and address space many times over: under a
// tight limit the heap's growth ahead would take what the job itself needs.
bool Roomy(int resource, std::size_t bytes) {
  rlimit r{};
  if (getrlimit(resource, &r) != 0) return false;
  return r.rlim_cur == RLIM_INFINITY || r.rlim_cur / 16 >= bytes;
}

}  // namespace

void BackHeapWithHugePages(std::size_t bytes) {
  if (!Roomy(RLIMIT_DATA, bytes) || !Roomy(RLIMIT_AS, bytes)) return;
  const int limit = static_cast<int>(bytes);
  if (mallopt(M_MMAP_THRESHOLD, limit) == 0 || mallopt(M_TOP_PAD, limit) == 0 ||
      mallopt(M_TRIM_THRESHOLD, 2 * limit) == 0)
    return;
  // The kernel makes a huge page only where nothing of its 2 MiB was touched before, and
  // writing the top's header touches the page it lies in. So a block that is never freed
  // first moves the top to just below a 2 MiB boundary; growing the heap for it (by
  // `bytes` more, as set above) writes the top's header there, and everything above the
  // boundary stays untouched until it is marked.
  void* probe = std::malloc(kProbe);
  if (probe == nullptr) return;
  const std::uintptr_t top = reinterpret_cast<std::uintptr_t>(probe) - kHeader + kProbeSpan;
  std::uintptr_t lo = (top + kHugeMask) & ~kHugeMask;
  if (lo - top < 4 * kHeader) lo += kHugePage;
  void* filler = std::malloc(lo - kHeader - top - sizeof(std::size_t));
  std::free(probe);
  // Later growth is by need again, so a heap that outgrows the reserve takes no more.
  mallopt(M_TOP_PAD, kDefaultTopPad);
  if (filler == nullptr) return;
  // Had the probe come from a freed block rather than the top, the top lies elsewhere: the
  // first huge page may then be missed, which costs page faults and nothing else.
  const std::uintptr_t hi = reinterpret_cast<std::uintptr_t>(sbrk(0)) & ~kHugeMask;
  // Only a hint: without huge pages the heap works the same.
  if (hi > lo) (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

#else

void BackHeapWithHugePages(std::size_t) {}

#endif
