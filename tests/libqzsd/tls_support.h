// Shared by the secure link tests: certificates made with the openssl command in a private
// directory for the life of the test program, file contents, and the flavours the tests use.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "libqzsd/ssl.h"

namespace tlstest {

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Runs a shell command in the directory; true when it exits with 0.
inline bool run(const std::string &dir, const std::string &command)
{
    const std::string line = "cd '" + dir + "' && (" + command + ") >/dev/null 2>&1";
    return system(line.c_str()) == 0;
}

// The test certificates (made once a day for all runs, see the constructor):
//   ca, otherca       self-signed authorities (2048-bit RSA, SHA-256)
//   leaf, server      issued by ca; other: issued by otherca
//   expired           issued by ca, valid until yesterday
//   weak              self-signed with a 1024-bit key
//   leaf-enc.key      leaf.key under the pass phrase "secret"
//   leaf.p12, leaf-legacy.p12   leaf, its key and ca under "secret" (current and legacy ciphers)
class Certs {
public:
    static Certs &get()
    {
        static Certs certs;
        return certs;
    }
    bool ok() const { return ok_; }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string file(const std::string &name) const { return readFile(path(name)); }
    // PEM certificate followed by its key and, optionally, further certificates.
    std::string bundle(const std::string &name, const std::string &extra = "") const
    {
        return file(name + ".pem") + file(name + ".key") + extra;
    }

private:
    // Seven RSA keys take seconds of CPU, and each test runs as a program of its own: the
    // certificates are made once a day into the working folder (the test binaries' folder)
    // and taken from there by every later run. A set is complete once its folder has its name.
    Certs()
    {
        char day[16];
        const time_t now = time(nullptr);
        struct tm utc;
        strftime(day, sizeof day, "%Y%m%d", gmtime_r(&now, &utc));
        char cwd[4096];
        const std::string shared =
            std::string(getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/tmp") + "/tls-certs-" + day;
        if (access(shared.c_str(), F_OK) == 0) {
            dir_ = shared;
            ok_ = true;
            return;
        }
        std::string pattern = shared + ".new-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            pattern = "/tmp/zinq-tls-XXXXXX";
            if (mkdtemp(pattern.data()) == nullptr) return;
        }
        dir_ = pattern;
        ok_ = make();
        // Another run may have put its set there first; then that one is taken.
        if (ok_ &&
            (rename(dir_.c_str(), shared.c_str()) == 0 || access(shared.c_str(), F_OK) == 0)) {
            run("/tmp", "rm -rf '" + dir_ + "'");
            dir_ = shared;
        } else {
            own_ = true;
        }
    }
    ~Certs()
    {
        if (own_) run("/tmp", "rm -rf '" + dir_ + "'");
    }
    bool make() const
    {
        const std::string req = "openssl req -sha256 -nodes -newkey ";
        auto issue = [&](const std::string &name, const std::string &ca, const char *days) {
            return run(dir_, req + "rsa:2048 -subj /CN=" + name + " -keyout " + name +
                                 ".key -out " + name + ".csr") &&
                   run(dir_, "openssl x509 -req -sha256 -in " + name + ".csr -CA " + ca +
                                 ".pem -CAkey " + ca + ".key -CAcreateserial -days " + days +
                                 " -out " + name + ".pem");
        };
        return run(dir_, req + "rsa:2048 -x509 -days 3 -subj /CN=zinq-test-ca -keyout ca.key "
                               "-out ca.pem") &&
               run(dir_, req + "rsa:2048 -x509 -days 3 -subj /CN=zinq-other-ca -keyout "
                               "otherca.key -out otherca.pem") &&
               issue("leaf", "ca", "3") && issue("server", "ca", "3") &&
               issue("other", "otherca", "3") && issue("expired", "ca", "-1") &&
               run(dir_, req + "rsa:1024 -x509 -days 3 -subj /CN=weak -keyout weak.key "
                               "-out weak.pem") &&
               run(dir_, "openssl pkey -in leaf.key -aes256 -passout pass:secret "
                         "-out leaf-enc.key") &&
               run(dir_, "openssl pkcs12 -export -in leaf.pem -inkey leaf.key -certfile ca.pem "
                         "-passout pass:secret -out leaf.p12") &&
               run(dir_, "openssl pkcs12 -export -legacy -in leaf.pem -inkey leaf.key -certfile "
                         "ca.pem -passout pass:secret -out leaf-legacy.p12");
    }

    std::string dir_;
    bool ok_ = false;
    bool own_ = false; // a set of this run's own, not shared: removed at the end
};

// The flavours of these tests: a server that reads tokens (type 1) and a client that sends its
// token right after the handshake (type 2). Type 3 is the secure-daemon client's own.
constexpr auto kServer = ZINQTCPSOCKET_SSL_WEB;
constexpr auto kClient = ZINQTCPSOCKET_SSL_D2D;

inline zinqSSL_status serverSetup()
{
    const zinqSSL_status s = __zinqSSL_RegisterOnce(kServer, TLS_server_method(), nullptr, 1);
    __zinqSSL_Flavor(kServer)->allow_passwd = ZINQ_TRUE;
    return s;
}

inline zinqSSL_status clientSetup()
{
    const zinqSSL_status s = __zinqSSL_RegisterOnce(kClient, TLS_client_method(), nullptr, 1);
    __zinqSSL_Flavor(kClient)->allow_passwd = ZINQ_TRUE;
    return s;
}

// The certificate with its issuer's as the chain.
inline zinqSSL_status serverIdentity(const std::string &name, const std::string &issuer = "ca")
{
    const std::string chain = issuer.empty() ? "" : Certs::get().file(issuer + ".pem");
    const std::string bundle = Certs::get().bundle(name, chain);
    return __zinqSSL_Register(kServer, serverSetup, bundle.c_str(), 0, nullptr, ZINQSSL_ID_CERT,
                              0);
}

inline zinqSSL_status clientUser(const char *user, const char *password)
{
    return __zinqSSL_Register(kClient, clientSetup, user, 0, password, ZINQSSL_ID_USERNAME, 0);
}

inline zinqSSL_status clientCert(const std::string &name)
{
    const std::string bundle = Certs::get().bundle(name, Certs::get().file("ca.pem"));
    return __zinqSSL_Register(kClient, clientSetup, bundle.c_str(), 0, nullptr, ZINQSSL_ID_CERT,
                              0);
}

} // namespace tlstest
