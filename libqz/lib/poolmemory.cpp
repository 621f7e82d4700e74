// Library flavour of what pools leave to each program: block memory comes from the heap, and a
// thread that unregisters gives back the message shells it keeps at hand. The daemons link
// their own definitions of these names.
#include <cstdlib>

#include "libqz/base/pool.h"
#include "libqz/msg/msg.h"

extern "C" void *_zinqPool_AllocBlockMemory(zinq_u32 size, zinq_u8 *mmaped) noexcept
{
    *mmaped = 0;
    return malloc(size);
}

extern "C" void _zinqPool_FreeBlockMemory(void *memory, zinq_u32 size, zinq_u8 mmaped) noexcept
{
    (void)size;
    (void)mmaped;
    free(memory);
}

extern "C" void _zinqPool_UnregisterProgramThread(void) noexcept
{
    _zinqMsg_GiveBackThreadShells();
}
