#pragma once

#include <cstddef>

namespace orvi::bench {

// The bytes held through operator new by the whole process, and the most
// held since the last ResetHeapPeak. Counted only in programs that link
// support/heap.cpp, which replaces the global operator new and delete.
std::size_t HeapInUse();
std::size_t HeapPeak();
void ResetHeapPeak();

}  // namespace orvi::bench
