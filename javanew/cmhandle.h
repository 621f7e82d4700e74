// The handle of a certified transport as the natives of certified transports and of
// distributed queue members take it from Java.
#pragma once

#include <jni.h>

#include "zinq/cm.h"

namespace zinqnative {

// A certified transport (a distributed queue member too) crosses as its id in an int.
inline zinqcmTransport cmOf(jint id)
{
    return static_cast<zinqcmTransport>(id);
}

} // namespace zinqnative
