// Text forms of IPv4 addresses and ports: dotted quads, decimal ports, the port specification
// "[host:]port", and the fixed-width hexadecimal tokens that inbox subjects and session names
// carry. Addresses and ports are in network byte order unless a function says otherwise.
// Failures are reported by false, 0, NULL or 0xFFFFFFFF, and no output is written then.
#pragma once

#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

// "%u.%u.%u.%u" of a host-order address (most significant byte first); the length with the
// NUL, or 0 for a NULL buffer or a size below 16.
zinq_u32 _zinqConvert_IPADDR32ToDotStrBuf(zinq_u32 address, char *buffer, zinq_u32 size) noexcept;
// The same text in a new malloc'd block, or NULL.
char *_zinqConvert_IPADDR32ToDotStr(zinq_u32 address) noexcept;

// A dotted quad: four decimal parts of at most 255 (an empty part reads as 0), nothing after.
zinq_bool _zinq_DecodeIpAddr(const char *text, zinq_ipaddr32 *address) noexcept;
// A decimal port from 0 to 65535 and nothing after it; the empty text is port 0.
zinq_bool _zinq_DecodeIpPort(const char *text, zinq_ipport16 *port) noexcept;
// "port" or "host:port": an empty host is address 0, else a dotted quad or a resolvable name
// of fewer than 128 characters; the port is decimal or a service name of protocol.
zinq_bool _zinq_DecodePortSpec(const char *text, zinq_ipaddr32 *address, zinq_ipport16 *port,
                               const char *protocol) noexcept;

// 8 upper-case hexadecimal digits of the address's host-order value; returns buffer.
char *_zinq_IPAddrToHexString(zinq_ipaddr32 address, char *buffer, zinq_u32 size) noexcept;
// Up to 8 hexadecimal digits as an address; 0xFFFFFFFF when none can be read.
zinq_ipaddr32 _zinq_nHexStringToIPAddr(const char *text) noexcept;
zinq_ipaddr32 _zinq_HexStringToIPAddr(const char *text) noexcept;
// 4 upper-case hexadecimal digits of the port's host-order value; returns buffer.
char *_zinq_IPPortToHexString(zinq_ipport16 port, char *buffer, zinq_u32 size) noexcept;
// Up to 4 hexadecimal digits as a port; false unless the value is 1 to 65535.
zinq_bool _zinq_HexStringToIPPort(const char *text, zinq_ipport16 *port) noexcept;

ZINQ_EXTERN_C_END
