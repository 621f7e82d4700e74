// The secure daemon's administration pages: users, their passwords and certificates, the
// authorised network/service pairs, the subject rights and the default pair (qzsd, qzsrd).
#pragma once

#include "qzd/web/web.h"

inline constexpr size_t kQzdSecurePageCount = 12;
extern const qzdWebModulePage kQzdSecurePages[kQzdSecurePageCount];

// The certificate holder's pages (qzd/websecure/certpages.cpp).
inline constexpr size_t kQzdCertificatePageCount = 4;
extern const qzdWebModulePage kQzdCertificatePages[kQzdCertificatePageCount];
