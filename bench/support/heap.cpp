#include "support/heap.h"

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace orvi::bench {
namespace {

std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};

void* take(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = g_in_use.fetch_add(::malloc_usable_size(p)) + ::malloc_usable_size(p);
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void give(void* p) {
  if (p == nullptr) return;
  g_in_use.fetch_sub(::malloc_usable_size(p));
  std::free(p);
}

}  // namespace

std::size_t HeapInUse() {
  return g_in_use.load();
}

std::size_t HeapPeak() {
  return g_peak.load();
}

void ResetHeapPeak() {
  g_peak.store(g_in_use.load());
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
