// Heap allocations of the process, counted by replacing the allocator's entry points with ones
// that count and forward to the C library's own. Include in one file of a program only: it
// defines the entry points. Every thread's allocations count, the library's included; a forked
// child counts its own from the parent's figure at the fork.
#pragma once

#include <atomic>
#include <cstddef>

extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *block, size_t size);
extern "C" void *__libc_memalign(size_t alignment, size_t size);

namespace zinqbench {
inline std::atomic<unsigned long long> gAllocations{0};
} // namespace zinqbench

extern "C" void *malloc(size_t size)
{
    zinqbench::gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size)
{
    zinqbench::gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}

extern "C" void *realloc(void *block, size_t size)
{
    zinqbench::gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(block, size);
}

extern "C" int posix_memalign(void **out, size_t alignment, size_t size)
{
    zinqbench::gAllocations.fetch_add(1, std::memory_order_relaxed);
    void *block = __libc_memalign(alignment, size);
    if (block == nullptr) return 12; // ENOMEM
    *out = block;
    return 0;
}

extern "C" void *aligned_alloc(size_t alignment, size_t size)
{
    zinqbench::gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, size);
}
