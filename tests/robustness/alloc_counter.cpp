/*
 * Replaces the global operator new and delete with versions that keep a running byte count in
 * shared atomics. The forms of new go through Allocate, which adds the requested size and raises
 * the peak; the forms of delete go through Free, which subtracts it. A test calls ResetPeak, runs
 * the code it measures, then reads PeakGrowth.
 */
#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};
std::atomic<std::size_t> base{0};

// Each block carries its size in front, so delete knows what to take off.
constexpr std::size_t kFront = alignof(std::max_align_t);

void* Allocate(std::size_t n) {
  void* p = std::malloc(n + kFront);
  if (p == nullptr) return nullptr;
  *static_cast<std::size_t*>(p) = n;
  std::size_t now = live.fetch_add(n) + n;
  std::size_t seen = peak.load();
  // A failed exchange reloads seen, so the loop ends once this total is stored or another thread
  // has stored one as high.
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return static_cast<char*>(p) + kFront;
}

void Free(void* q) {
  if (q == nullptr) return;
  void* p = static_cast<char*>(q) - kFront;
  live.fetch_sub(*static_cast<std::size_t*>(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n);
}
void operator delete(void* p) noexcept {
  Free(p);
}
void operator delete[](void* p) noexcept {
  Free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  Free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  Free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  Free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Free(p);
}

namespace robust {

std::size_t LiveBytes() {
  return live.load();
}
// The peak restarts from the live count, not zero: with 100 bytes live and a later high of 160,
// PeakGrowth gives 60.
void ResetPeak() {
  base = live.load();
  peak = base.load();
}
std::size_t PeakGrowth() {
  std::size_t p = peak.load(), b = base.load();
  return p > b ? p - b : 0;
}

}  // namespace robust
