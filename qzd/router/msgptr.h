// A message owned by a scope: destroyed when the pointer goes.
#pragma once

#include <memory>
#include <type_traits>

#include "zinq/msg.h"

namespace qzrd {

struct MsgFree {
    void operator()(zinqMsg m) const { zinqMsg_Destroy(m); }
};
using MsgPtr = std::unique_ptr<std::remove_pointer_t<zinqMsg>, MsgFree>;

} // namespace qzrd
