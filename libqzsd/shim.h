// The TLS library binder of the TLS-capable programs: at the start of main it puts the
// installation's library directories on the search path (re-executing the program once),
// loads libcrypto.so.3 and libssl.so.3 from <bin>/lib, then <prefix>/lib, then through the
// system loader, checks that the library is OpenSSL 3, and fills one entry slot per OpenSSL
// function with the library's function of that name. Single-threaded: it runs before any
// thread exists; the slots are read without locks afterwards.
#pragma once

#include <cstddef>

#include "zinq/status.h"
#include "zinq/types.h"

// An entry slot: the address of an OpenSSL function, called through a cast to its own type.
typedef void (*_zinqShimFn)(void);
// One binding: the slot and the function's name. A table ends with {NULL, NULL}.
struct _zinqShimBinding {
    _zinqShimFn *slot;
    const char *name;
};

ZINQ_EXTERN_C_BEGIN

// The three binding tables: version functions (bound as soon as libcrypto is open), then the
// rest of libcrypto and libssl.
extern _zinqShimBinding zinqShim_bindings_crypto_version[];
extern _zinqShimBinding zinqShim_bindings_crypto[];
extern _zinqShimBinding zinqShim_bindings_openssl[];

// Returns only when every slot is bound; otherwise prints what happened and exits with 1.
void _zinqShim_Init(char **argv) noexcept;
// 1 unless this run is the binder's re-execution.
int _zinqShim_isFirstRun(void) noexcept;
// Sets QZ_BIN (the executable's directory, "." when unknown) and QZ_LIB (<QZ_BIN>/../lib made
// canonical, only when it exists).
int _zinqShim_SetEnvironment(const char *programName) noexcept;
// "<QZ_BIN>/lib:<QZ_LIB>", either alone when the other is unset, NULL when neither is; free().
char *_zinqShim_GetPath(void) noexcept;
// The same directories as a NULL-terminated array of new strings.
char **_zinqShim_GetPathAsVector(void) noexcept;
void _zinqShim_DestroyPathVector(char **vector) noexcept;
// OpenSSL's version text, "Unknown" before the binding.
const char *_zinqShim_OpenSSLVersion(void) noexcept;
// The loaded libcrypto's own version text, "Unknown" before the binding.
const char *_zinqShim_OpenSSLCryptoVersion(void) noexcept;
// The running executable's path (the target of /proc/self/exe) into buffer: 1, or 0 when it
// cannot be read. The program name is not used.
int _zinqModule_GetExeCanonPath(const char *programName, char *buffer, size_t size) noexcept;
// The first target of every slot: "Unrecoverable error: an unbound module entry point was
// invoked." on standard error, exit status 2.
void _zinqShim_DefaultBinding(void) noexcept;

// Dynamic loading.
zinq_status _zinqDyn_Open(void **out, const char *path) noexcept;
zinq_status _zinqDyn_Close(void *handle) noexcept;
zinq_status _zinqDyn_DescribeError(char *buffer, zinq_u32 size) noexcept;
zinq_status _zinqDyn_Symbol(_zinqShimFn *out, void *handle, const char *name) noexcept;
zinq_status _zinqDyn_Object(void **out, void *handle, const char *name) noexcept;
zinq_status _zinqDyn_BindAll(void *handle, _zinqShimBinding *table,
                             _zinqShimBinding **failing) noexcept;

ZINQ_EXTERN_C_END
