// The certified fuzz targets' look-up of their certified transport's record (the target holds
// the transport for the whole run, so the record outlives the reference dropped here).
#pragma once

#include "libqzcm/cm.h"

inline _zinqcmTransport fuzzCmRecord(zinqcmTransport cm)
{
    void *rec = nullptr;
    if (_zinqObjectId_GetEx(cm, ZINQCM_OBJTYPE_TRANSPORT, &rec, ZINQ_FALSE, ZINQ_FALSE) != ZINQ_OK)
        return nullptr;
    _zinqObjectId_ReleaseEx(rec, ZINQ_FALSE);
    return static_cast<_zinqcmTransport>(rec);
}
