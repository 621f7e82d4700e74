// Daemon flavour of what pools leave to each program: blocks of more than 0x37FFFF bytes are
// anonymous private mappings (rounded up to whole pages), smaller ones and failed mappings come
// from the heap.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "libqz/base/pool.h"
#include "libqz/msg/msg.h"
#include "qzd/core/daemon.h"

namespace {

constexpr zinq_u32 kLargestHeapBlock = 0x37FFFF;

size_t mappedLength(zinq_u32 size)
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

} // namespace

extern "C" void *_zinqPool_AllocBlockMemory(zinq_u32 size, zinq_u8 *mmaped) noexcept
{
    *mmaped = 0;
    if (size > kLargestHeapBlock) {
        void *memory = mmap(nullptr, mappedLength(size), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory != MAP_FAILED) {
            *mmaped = 1;
            return memory;
        }
    }
    return malloc(size);
}

extern "C" void _zinqPool_FreeBlockMemory(void *memory, zinq_u32 size, zinq_u8 mmaped) noexcept
{
    if (mmaped)
        munmap(memory, mappedLength(size));
    else
        free(memory);
}

// The daemon core's per-thread data (the address text buffer and the dispatch profile) and the
// message shells the thread keeps at hand.
extern "C" void _zinqPool_UnregisterProgramThread(void) noexcept
{
    _qzd_UnregisterThread();
    _zinqMsg_GiveBackThreadShells();
}
