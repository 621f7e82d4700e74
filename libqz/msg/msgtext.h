// The one-line text form of a message, for logs, traces and debugging:
//     {name=value name[id]=value NULL=value}
// each field of the current view in order, separated by one blank. A STRING value stands in
// double quotes, a SUBJECT value in brackets ([A.B.C]), every other value as its type's
// conversion to STRING (a nested message as its own text in braces). A value without
// converter reads [NO CONVERTER AVAILABLE], one that cannot be decoded [NO DECODER AVAILABLE].
#pragma once

#include "libqz/msg/msg.h"

namespace zinq {

// The text form of the current view in a malloc'd block that the caller owns. Everything the
// conversion takes from the message (decoded values, nested shells, converted texts) is
// released again before it returns.
zinq_status msgToText(zinqMsg msg, char **text);

} // namespace zinq
