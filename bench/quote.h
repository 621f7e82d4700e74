// A quote of ten fields, as the message benchmarks build and read it.
#pragma once

#include "zinq/zinq.h"

namespace zinqbench {

inline void addQuote(zinqMsg m)
{
    const zinq_f64 depth[] = {101.25, 101.5, 102.0, 102.25};
    zinqMsg_AddStringEx(m, "symbol", "IBM", 0);
    zinqMsg_AddF64Ex(m, "bid", 101.25, 1);
    zinqMsg_AddF64Ex(m, "ask", 101.5, 2);
    zinqMsg_AddI32Ex(m, "bidSize", 500, 3);
    zinqMsg_AddI32Ex(m, "askSize", 700, 4);
    zinqMsg_AddStringEx(m, "exchange", "NYSE", 0);
    zinqMsg_AddU64Ex(m, "seq", 123456789, 0);
    zinqMsg_AddBoolEx(m, "firm", ZINQ_TRUE, 0);
    zinqMsg_AddF64ArrayEx(m, "depth", depth, 4, 0);
    zinqMsg_AddStringEx(m, "note", "opening", 0);
}

// Reads every field with its own getter, by identifier where it has one; the number of fields
// that read back as written.
inline int readQuote(zinqMsg m)
{
    const char *symbol = nullptr, *exchange = nullptr, *note = nullptr;
    zinq_f64 bid = 0, ask = 0;
    zinq_i32 bidSize = 0, askSize = 0;
    zinq_u64 seq = 0;
    zinq_bool firm = ZINQ_FALSE;
    const zinq_f64 *depth = nullptr;
    zinq_u32 levels = 0;
    int good = 0;
    good += zinqMsg_GetStringEx(m, "symbol", &symbol, 0) == ZINQ_OK;
    good += zinqMsg_GetF64Ex(m, nullptr, &bid, 1) == ZINQ_OK && bid == 101.25;
    good += zinqMsg_GetF64Ex(m, nullptr, &ask, 2) == ZINQ_OK && ask == 101.5;
    good += zinqMsg_GetI32Ex(m, nullptr, &bidSize, 3) == ZINQ_OK && bidSize == 500;
    good += zinqMsg_GetI32Ex(m, nullptr, &askSize, 4) == ZINQ_OK && askSize == 700;
    good += zinqMsg_GetStringEx(m, "exchange", &exchange, 0) == ZINQ_OK;
    good += zinqMsg_GetU64Ex(m, "seq", &seq, 0) == ZINQ_OK && seq == 123456789;
    good += zinqMsg_GetBoolEx(m, "firm", &firm, 0) == ZINQ_OK && firm == ZINQ_TRUE;
    good += zinqMsg_GetF64ArrayEx(m, "depth", &depth, &levels, 0) == ZINQ_OK && levels == 4;
    good += zinqMsg_GetStringEx(m, "note", &note, 0) == ZINQ_OK;
    return good;
}

} // namespace zinqbench
