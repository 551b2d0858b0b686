// The heap of a short-lived program, backed by transparent huge pages.
//
// Opening a file of 100,000 elements for a change fills tables of 100 KB to 1 MB each
// (tree parents, owners, changed marks, the FAT) in fresh heap memory. In 4 KiB pages that
// is about 600 page faults, and on a virtual machine each costs 10 to 20 microseconds: 10
// of the 26 ms of renaming one stream there. In 2 MiB pages it is a handful. Tables of a
// megabyte and more get huge pages of their own anyway (table_memory.h).
#pragma once

#include <cstddef>

// Makes blocks below `bytes` come from the heap rather than from mappings of their own,
// grows the heap by `bytes` ahead of need once (addresses only: pages are filled when first
// touched) and marks that part for huge pages; the heap keeps up to twice `bytes` free
// rather than give it back. A process touches at most one huge page more than before.
// Under a limit on data or address space below 16 times `bytes` it does nothing.
//
// For programs that start, do one job and end: a library leaves its host's allocator
// alone. Call it once, first thing in main, before any thread starts. It changes only
// where blocks lie, never what they hold; it does nothing without glibc or under
// AddressSanitizer (whose allocator is its own), and nothing but cost where huge pages
// are off.
void BackHeapWithHugePages(std::size_t bytes);
