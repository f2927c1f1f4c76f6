#include "support/heap.h"

#include <cstddef>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace orvi::bench {
namespace {

// Counted per thread: a block freed by another thread than the one that
// took it lowers the count of the thread that frees it, so a thread's count
// is its own only while it and the others keep to their own blocks (as the
// request measured and the peers on loopback do). Signed for that reason.
thread_local std::ptrdiff_t t_in_use = 0;
thread_local std::ptrdiff_t t_peak = 0;

void* take(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  t_in_use += static_cast<std::ptrdiff_t>(::malloc_usable_size(p));
  if (t_in_use > t_peak) t_peak = t_in_use;
  return p;
}

void give(void* p) {
  if (p == nullptr) return;
  t_in_use -= static_cast<std::ptrdiff_t>(::malloc_usable_size(p));
  std::free(p);
}

}  // namespace

std::ptrdiff_t HeapInUse() {
  return t_in_use;
}

std::ptrdiff_t HeapPeak() {
  return t_peak;
}

void ResetHeapPeak() {
  t_peak = t_in_use;
}

}  // namespace orvi::bench

void* operator new(std::size_t size) {
  return orvi::bench::take(size);
}
void* operator new[](std::size_t size) {
  return orvi::bench::take(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return orvi::bench::take(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return orvi::bench::take(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  orvi::bench::give(p);
}
void operator delete[](void* p) noexcept {
  orvi::bench::give(p);
}
void operator delete(void* p, std::size_t) noexcept {
  orvi::bench::give(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  orvi::bench::give(p);
}
