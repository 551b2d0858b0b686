#include "platform/table_memory.h"

#include <sys/mman.h>

#include <cstdint>

#include "huge_pages.h"

namespace {

std::size_t MappedSize(std::size_t bytes) {
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

bool Large(std::size_t bytes) {
#ifdef STG_HEAP_IS_THE_SANITIZERS
  (void)bytes;
  return false;
#else
  return bytes >= kLargeTable;
#endif
}

}  // namespace

void* AllocateTable(std::size_t bytes) {
  if (!Large(bytes)) return ::operator new(bytes);
  // Map one huge page more than needed and cut the unaligned head and the tail off.
  const std::size_t size = MappedSize(bytes);
  void* p;
  // As operator new does: the program's new-handler may free memory, end the program or throw.
  while ((p = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0)) == MAP_FAILED) {
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) ::munmap(p, aligned - start);
  const std::uintptr_t end = start + size + kHugePage;
  if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
  // Only a hint: without huge pages the block works the same.
  (void)::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void FreeTable(void* p, std::size_t bytes) {
  if (p == nullptr) return;
  if (!Large(bytes)) {
    ::operator delete(p);
    return;
  }
  ::munmap(p, MappedSize(bytes));
}
