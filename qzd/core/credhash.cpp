// Salted SHA-512 crypt hashes of the administration credentials.
#include "qzd/core/credhash.h"

#include <crypt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The hash scheme of new credentials: SHA-512 crypt with the library's default rounds.
constexpr char kHashPrefix[] = "$6$";

// The work area of the hashing functions; 32 KiB, so it lives on the heap.
struct CryptArea {
    crypt_data *data = static_cast<crypt_data *>(calloc(1, sizeof(crypt_data)));
    CryptArea() = default;
    CryptArea(const CryptArea &) = delete;
    CryptArea &operator=(const CryptArea &) = delete;
    ~CryptArea() { free(data); }
};

zinq_status statusOfErrno()
{
    return errno == ENOMEM ? ZINQ_NO_MEMORY : ZINQ_OS_ERROR;
}

} // namespace

extern "C" zinq_status _qzdCredential_Hash(const char *credential, char **hash) noexcept
{
    if (credential == nullptr || hash == nullptr) return ZINQ_INVALID_ARG;
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(kHashPrefix, 0, nullptr, 0, salt, sizeof salt) == nullptr)
        return statusOfErrno();
    CryptArea area;
    if (area.data == nullptr) return ZINQ_NO_MEMORY;
    const char *made = crypt_rn(credential, salt, area.data, sizeof *area.data);
    if (made == nullptr) return statusOfErrno();
    char *copy = strdup(made);
    if (copy == nullptr) return ZINQ_NO_MEMORY;
    *hash = copy;
    return ZINQ_OK;
}

extern "C" zinq_bool _qzdCredential_Matches(const char *credential, const char *stored) noexcept
{
    if (credential == nullptr || stored == nullptr || stored[0] == '\0') return ZINQ_FALSE;
    CryptArea area;
    if (area.data == nullptr) return ZINQ_FALSE;
    const char *made = crypt_rn(credential, stored, area.data, sizeof *area.data);
    return made != nullptr && strcmp(made, stored) == 0 ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" zinq_bool _qzdCredential_IsHash(const char *stored) noexcept
{
    return stored != nullptr && stored[0] == '$' ? ZINQ_TRUE : ZINQ_FALSE;
}
