// Memory for large tables and buffers that a read fills right after they are sized: the
// engine's FAT, mini FAT and directory, the browser's text of a stream.
//
// TableAllocator default-initialises: a plain std::vector zeroes every new element on
// resize, which for tables of megabytes touches each page twice (once to zero it, once to
// read into it). Callers must fill new elements before use.
//
// It also puts blocks of kLargeTable bytes and more into mappings aligned to 2 MiB and
// marked for transparent huge pages: a table of megabytes then costs a few page faults
// instead of hundreds, and on a virtual machine each fault is dear. Under AddressSanitizer
// every block comes from operator new, so the sanitizer keeps checking all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

inline constexpr std::size_t kLargeTable = std::size_t{1} << 20;

// Blocks for TableAllocator; `bytes` must be the same in both calls. Throws std::bad_alloc.
void* AllocateTable(std::size_t bytes);
void FreeTable(void* p, std::size_t bytes);

template <typename T>
struct TableAllocator {
  using value_type = T;
  TableAllocator() = default;
  template <typename U>
  TableAllocator(const TableAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(AllocateTable(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { FreeTable(p, n * sizeof(T)); }

  // Default-initialisation: nothing for integers; constructors run for classes.
  template <typename U>
  void construct(U* p) noexcept(noexcept(::new (static_cast<void*>(p)) U)) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <typename U>
  bool operator==(const TableAllocator<U>&) const noexcept {
    return true;
  }
};
