// The TLS library binder.
#include "libqzsd/shim.h"
#include "libqzsd/shimnames.h"

#include <dlfcn.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The slots, one per name; the entries of the daemon programs jump through them
// (libqzsd/shimentries.cpp).
extern "C" {
// Each slot starts at _zinqShim_DefaultBinding, so a call made before _zinqShim_Init ends with a
// message instead of a jump through NULL. The same name lists build the binding tables below,
// which keeps slots and entries in step.
#define ZINQSHIM_SLOT(name) _zinqShimFn zinqShimSlot_##name = _zinqShim_DefaultBinding;
ZINQSHIM_CRYPTO_VERSION(ZINQSHIM_SLOT)
ZINQSHIM_CRYPTO(ZINQSHIM_SLOT)
ZINQSHIM_SSL(ZINQSHIM_SLOT)
#undef ZINQSHIM_SLOT
}

namespace {

constexpr char kCryptoLibrary[] = "libcrypto.so.3";
constexpr char kSslLibrary[] = "libssl.so.3";
constexpr size_t kPathSize = 4096;
constexpr unsigned long kMajorVersion = 3; // OpenSSL_version_num(): 0xMNN00PP0
// 0x30000020 >> 28 is 3 and is accepted; 0x10101000 >> 28 is 1 and is refused.
constexpr int kMajorShift = 28;


// Messages collected during the binding; written to standard error only when it fails.
std::string gShimLog;
// The re-execution decision, taken once per process.
bool gReexecDecided = false;
bool gReexec = false;
// Points to text inside the loaded libcrypto, which _zinqShim_Init leaves open. NULL until the
// version check has passed.
const char *gVersionText = nullptr;

// The log holds the libraries opened so far followed by the caller's failure lines, so the output
// shows how far the binding got.
[[noreturn]] void failBinding() noexcept
{
    gShimLog += "Error loading shared libraries; exiting\n";
    fputs(gShimLog.c_str(), stderr);
    exit(1);
}

bool fileExists(const std::string &path) noexcept
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Opens the library from the first load directory that has the file; a file that is there
// but fails to load ends the search. Without the file in either directory, the system loader
// is asked last (the distribution's OpenSSL lives on the system path).
void *loadLibrary(char **directories, const char *file) noexcept
{
    for (char **d = directories; *d != nullptr; ++d) {
        const std::string path = std::string(*d) + "/" + file;
        if (!fileExists(path)) continue;
        void *handle = nullptr;
        if (_zinqDyn_Open(&handle, path.c_str()) != ZINQ_OK) return nullptr;
        gShimLog += "Opened library " + path + "\n";
        return handle;
    }
    // A name without a slash makes dlopen use its own search, which includes the LD_LIBRARY_PATH
    // the process was started with.
    void *handle = nullptr;
    if (_zinqDyn_Open(&handle, file) != ZINQ_OK) return nullptr;
    gShimLog += "Opened library " + std::string(file) + "\n";
    return handle;
}

// Only adds to the log; the caller clears `ok`, and the text is printed by failBinding.
void loadFailure(const char *file, const char *modulePath) noexcept
{
    gShimLog += std::string("Failed loading library ") + file + "\n";
    gShimLog += std::string("Tried paths: ") + modulePath + "\n";
}

} // namespace

// #name gives the exact symbol that dlsym looks up. The closing NULL pair is what ends the loop in
// _zinqDyn_BindAll, so each table needs it.
#define ZINQSHIM_ENTRY(name) {&zinqShimSlot_##name, #name},
// These entries have a table of their own because they are bound first: the version must be known
// before the remaining names are looked up.
_zinqShimBinding zinqShim_bindings_crypto_version[] = {
    ZINQSHIM_CRYPTO_VERSION(ZINQSHIM_ENTRY){nullptr, nullptr}};
_zinqShimBinding zinqShim_bindings_crypto[] = {ZINQSHIM_CRYPTO(ZINQSHIM_ENTRY){nullptr, nullptr}};
_zinqShimBinding zinqShim_bindings_openssl[] = {ZINQSHIM_SSL(ZINQSHIM_ENTRY){nullptr, nullptr}};
#undef ZINQSHIM_ENTRY

// Uses write and _exit so that neither stdio buffers nor exit handlers run, since a handler might
// itself call an unbound slot. The process ends with status 2.
extern "C" void _zinqShim_DefaultBinding(void) noexcept
{
    static const char text[] = "Unrecoverable error: an unbound module entry point was invoked.";
    // The empty branch merely consumes the result; if standard error cannot be written, there is
    // nowhere left to report it.
    if (write(2, text, sizeof text - 1) < 0) {
    }
    _exit(2);
}

// RTLD_GLOBAL offers the library's symbols to libraries opened later, and RTLD_LAZY puts off
// resolving functions until their first call. On failure *out is NULL.
extern "C" zinq_status _zinqDyn_Open(void **out, const char *path) noexcept
{
    if (out == nullptr) return ZINQ_INVALID_ARG;
    *out = dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
    return *out != nullptr ? ZINQ_OK : ZINQ_NOT_FOUND;
}

extern "C" zinq_status _zinqDyn_Close(void *handle) noexcept
{
    return handle != nullptr && dlclose(handle) == 0 ? ZINQ_OK : ZINQ_INVALID_ARG;
}

// dlerror clears its message when read, so a second call without a new failure gives an empty
// string. Longer text is cut to fit, always terminated.
extern "C" zinq_status _zinqDyn_DescribeError(char *buffer, zinq_u32 size) noexcept
{
    if (buffer == nullptr || size == 0) return ZINQ_INVALID_ARG;
    const char *text = dlerror();
    snprintf(buffer, size, "%s", text != nullptr ? text : "");
    return ZINQ_OK;
}

// A symbol whose address is NULL counts as not found. Invalid arguments leave *out untouched.
extern "C" zinq_status _zinqDyn_Object(void **out, void *handle, const char *name) noexcept
{
    if (out == nullptr || handle == nullptr || name == nullptr || *name == '\0')
        return ZINQ_INVALID_ARG;
    *out = dlsym(handle, name);
    return *out != nullptr ? ZINQ_OK : ZINQ_NOT_FOUND;
}

// Goes through an object pointer because dlsym returns one; POSIX systems allow the conversion to
// a function pointer. A missing name sets *out to NULL, while invalid arguments leave it alone.
extern "C" zinq_status _zinqDyn_Symbol(_zinqShimFn *out, void *handle, const char *name) noexcept
{
    void *object = nullptr;
    if (out == nullptr) return ZINQ_INVALID_ARG;
    const zinq_status s = _zinqDyn_Object(&object, handle, name);
    if (s == ZINQ_INVALID_ARG) return s;
    *out = reinterpret_cast<_zinqShimFn>(object);
    return s;
}

// Stops at the first name that cannot be resolved and reports its entry through `failing`. Slots
// before it are already bound, and that slot and the later ones keep their previous value; nothing
// is rolled back.
extern "C" zinq_status _zinqDyn_BindAll(void *handle, _zinqShimBinding *table,
                                        _zinqShimBinding **failing) noexcept
{
    if (failing != nullptr) *failing = nullptr;
    if (table == nullptr) return ZINQ_INVALID_ARG;
    for (_zinqShimBinding *b = table; b->slot != nullptr && b->name != nullptr; ++b) {
        _zinqShimFn fn = nullptr;
        if (zinq_status s = _zinqDyn_Symbol(&fn, handle, b->name); s != ZINQ_OK) {
            if (failing != nullptr) *failing = b;
            return s;
        }
        *b->slot = fn;
    }
    return ZINQ_OK;
}

// Only the variable's presence counts, not its value. Child processes inherit it and so do not
// count as a first run either.
extern "C" int _zinqShim_isFirstRun(void) noexcept
{
    return getenv("ZINQ_REXEC") == nullptr ? 1 : 0;
}

// Derives both directories from the running executable: /opt/qz/bin/tool gives QZ_BIN=/opt/qz/bin
// and QZ_LIB=/opt/qz/lib. If the link cannot be read, the current directory stands in for the
// first.
extern "C" int _zinqShim_SetEnvironment(const char *) noexcept
{
    // putenv keeps the strings: they live for the process.
    static char bin[kPathSize + 8], lib[kPathSize + 8];
    char exe[kPathSize];
    // readlink does not terminate its result, so one byte is kept free for the zero.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = ".";
    if (n > 0) {
        exe[n] = '\0';
        dir = dirname(exe);
    }
    snprintf(bin, sizeof bin, "QZ_BIN=%s", dir.c_str());
    int result = putenv(bin);
    char resolved[PATH_MAX];
    const std::string up = (dir + "/../lib").substr(0, kPathSize - 1);
    // realpath fails when the directory does not exist; an inherited QZ_LIB then stays as it was.
    if (realpath(up.c_str(), resolved) != nullptr) {
        snprintf(lib, sizeof lib, "QZ_LIB=%s", resolved);
        result = putenv(lib);
    }
    return result;
}

// Room for two directories and the closing NULL. The index moves only when a variable is set, so
// no gap can end the list early. With QZ_BIN=/opt/qz/bin the first entry is /opt/qz/bin/lib. The
// caller frees it with _zinqShim_DestroyPathVector.
extern "C" char **_zinqShim_GetPathAsVector(void) noexcept
{
    auto **v = static_cast<char **>(calloc(3, sizeof(char *)));
    if (v == nullptr) return nullptr;
    int i = 0;
    if (const char *bin = getenv("QZ_BIN")) v[i++] = strdup((std::string(bin) + "/lib").c_str());
    if (const char *lib = getenv("QZ_LIB")) v[i++] = strdup(lib);
    return v;
}

extern "C" void _zinqShim_DestroyPathVector(char **vector) noexcept
{
    if (vector == nullptr) return;
    for (char **d = vector; *d != nullptr; ++d) free(*d);
    free(vector);
}

// Joins the directories with ':' in search order, the form LD_LIBRARY_PATH takes. NULL when
// neither variable is set; otherwise the caller frees the string.
extern "C" char *_zinqShim_GetPath(void) noexcept
{
    char **v = _zinqShim_GetPathAsVector();
    if (v == nullptr || v[0] == nullptr) {
        _zinqShim_DestroyPathVector(v);
        return nullptr;
    }
    std::string path = v[0];
    if (v[1] != nullptr) path += std::string(":") + v[1];
    _zinqShim_DestroyPathVector(v);
    return strdup(path.c_str());
}

extern "C" const char *_zinqShim_OpenSSLVersion(void) noexcept
{
    return gVersionText != nullptr ? gVersionText : "Unknown";
}

extern "C" const char *_zinqShim_OpenSSLCryptoVersion(void) noexcept
{
    // Before the binding the slot would end the program.
    if (zinqShimSlot_OpenSSL_version == _zinqShim_DefaultBinding) return "Unknown";
    const char *text = reinterpret_cast<const char *(*)(int)>(zinqShimSlot_OpenSSL_version)(0);
    return text != nullptr ? text : "Unknown";
}

extern "C" int _zinqModule_GetExeCanonPath(const char *, char *buffer, size_t size) noexcept
{
    if (buffer == nullptr || size == 0) return 0;
    const ssize_t n = readlink("/proc/self/exe", buffer, size - 1);
    if (n <= 0) return 0;
    buffer[n] = '\0';
    return 1;
}

// Runs in up to two passes. The first sets the environment and executes the program again with the
// module path in LD_LIBRARY_PATH, since the loader reads that variable only at program start. The
// pass that does not re-execute opens the libraries, checks the version and fills the slots, or
// ends the process.
extern "C" void _zinqShim_Init(char **argv) noexcept
{
    // After a re-execution QZ_BIN and QZ_LIB are inherited, so they are not derived again.
    if (_zinqShim_isFirstRun()) _zinqShim_SetEnvironment(argv[0]);
    char *modulePath = _zinqShim_GetPath();
    if (modulePath == nullptr) {
        gShimLog += "Failed to set module path\n";
        failBinding();
    }
    if (!gReexecDecided) {
        const char *current = getenv("LD_LIBRARY_PATH");
        // The whole value must equal the module path; one that merely contains its directories
        // still causes a re-execution.
        gReexec = _zinqShim_isFirstRun() &&
                  (current == nullptr || strcmp(current, modulePath) != 0);
        gReexecDecided = true;
    }
    if (gReexec) {
        // This marker prevents an endless loop: the new process finds it and goes on to bind,
        // whatever LD_LIBRARY_PATH holds.
        static char rexec[] = "ZINQ_REXEC=1";
        // Static because putenv keeps a pointer into this string's buffer, which must stay
        // unchanged until the exec.
        static std::string ldPath;
        ldPath = std::string("LD_LIBRARY_PATH=") + modulePath;
        putenv(rexec);
        putenv(ldPath.data());
        // A successful exec discards the stdio buffers, so pending output would be lost.
        fflush(nullptr);
        // The running executable itself, by the path its link names: a program started under a
        // bare name that is not on PATH (or that PATH resolves to another program) is still the
        // one re-executed, and the process keeps the program's name (executing the link itself
        // would name it "exe"). Only a file that is gone is executed through the link.
        static char exe[kPathSize];
        if (_zinqModule_GetExeCanonPath(argv[0], exe, sizeof exe) && access(exe, X_OK) == 0)
            execv(exe, argv);
        // An exec call returns only when it fails, so each of these lines is the fallback for the
        // one before.
        execv("/proc/self/exe", argv);
        execvp(argv[0], argv);
        fprintf(stderr, "Failed to exec %s\n", argv[0]);
        exit(1);
    }
    char **dirs = _zinqShim_GetPathAsVector();
    bool ok = true;
    void *crypto = loadLibrary(dirs, kCryptoLibrary);
    _zinqShimBinding *failing = nullptr;
    // Only the version functions are bound here; a NULL handle skips the binding and counts as a
    // failed load.
    if (crypto == nullptr ||
        _zinqDyn_BindAll(crypto, zinqShim_bindings_crypto_version, &failing) != ZINQ_OK) {
        loadFailure(kCryptoLibrary, modulePath);
        ok = false;
    }
    void *ssl = ok ? loadLibrary(dirs, kSslLibrary) : nullptr;
    if (ok && ssl == nullptr) {
        loadFailure(kSslLibrary, modulePath);
        ok = false;
    }
    if (ok) {
        // Any 3.x release: the version number's top nibble is the major version.
        const auto versionNum = reinterpret_cast<unsigned long (*)(void)>(zinqShimSlot_OpenSSL_version_num);
        // Checked before the large tables are bound, so a wrong release is reported as such and
        // not as a missing entry point.
        if ((versionNum() >> kMajorShift) != kMajorVersion) {
            gShimLog += "Wrong SSL version\n";
            ok = false;
        } else {
            const auto version = reinterpret_cast<const char *(*)(int)>(zinqShimSlot_OpenSSL_version);
            gVersionText = version(0); // OPENSSL_VERSION
        }
    }
    // A partial binding is not undone, because any failure ends the process below.
    if (ok && _zinqDyn_BindAll(crypto, zinqShim_bindings_crypto, &failing) != ZINQ_OK) {
        gShimLog += std::string("Failed binding entry points in library ") + kCryptoLibrary + "\n";
        ok = false;
    }
    if (ok && _zinqDyn_BindAll(ssl, zinqShim_bindings_openssl, &failing) != ZINQ_OK) {
        gShimLog += std::string("Failed binding entry points in library ") + kSslLibrary + "\n";
        ok = false;
    }
    // Only the path strings are released. The library handles stay open, as the slots now point
    // into the libraries.
    _zinqShim_DestroyPathVector(dirs);
    free(modulePath);
    if (!ok) failBinding();
    gShimLog.clear();
    gShimLog.shrink_to_fit();
}
