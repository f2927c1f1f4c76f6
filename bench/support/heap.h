#pragma once

#include <cstddef>

namespace orvi::bench {

// The bytes held through operator new by the calling thread, and the most it
// held since its last ResetHeapPeak: a request handled on the calling thread
// is measured without what the peers it talks to on other threads (a fake
// chat API on loopback) take for their side. Counted only in programs that
// link support/heap.cpp, which replaces the global operator new and delete.
std::ptrdiff_t HeapInUse();
std::ptrdiff_t HeapPeak();
void ResetHeapPeak();

}  // namespace orvi::bench
