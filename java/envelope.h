// What the older Java layer does with message images and envelopes, without JNI: the check of
// an image that Java hands over, the envelope fields that cross to Java beside a message, and
// the merge of such fields back into a message. The natives copy Java's arrays and raise the
// statuses (java/qzjnimsg.cpp); the fuzz target java_envelope drives these directly.
#pragma once

#include <cstddef>

#include "zinq/zinq.h"

namespace qzjni {

// Whether `length` bytes begin with an image the library may take: 8 <= its size word <=
// length. The library then reads only the bytes its size word covers.
bool imageFits(const void *bytes, size_t length) noexcept;

// Adds to `into` (an empty message of the caller's) every field of msg's envelope but "data",
// "sub", "mtype" and "return", in their order; gives msg an envelope first when it has none.
// msg is left in its data view, also after a failure.
zinq_status envelopeFieldsOf(zinqMsg msg, zinqMsg into) noexcept;

// Puts every field of an envelope image into msg's envelope (each replacing a field of its
// name, or added), stopping at the first failure; ZINQ_CORRUPT_MSG for bytes that fail
// imageFits. msg is left in its data view, also after a failure.
zinq_status mergeEnvelope(zinqMsg msg, const void *image, size_t length) noexcept;

} // namespace qzjni
