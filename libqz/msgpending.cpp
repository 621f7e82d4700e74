// Stand-ins for the three message operations that the field handlers call (nested images,
// message arrays, text form of nested messages), until the message object defines them. Each
// refuses every handle, so MSG and MSGARRAY fields cannot be written or printed yet.
// Remove this file when the message object provides these functions.
#include "zinq/msg.h"

extern "C" zinq_status zinqMsg_GetAsBytes(zinqMsg, const void **) noexcept
{
    return ZINQ_INVALID_MSG;
}

extern "C" zinq_status zinqMsg_GetByteSize(zinqMsg, zinq_u32 *) noexcept
{
    return ZINQ_INVALID_MSG;
}

extern "C" zinq_status zinqMsg_ConvertToString(zinqMsg, const char **) noexcept
{
    return ZINQ_INVALID_MSG;
}
