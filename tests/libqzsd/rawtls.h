// A TLS peer written directly against OpenSSL on plain descriptors (blocking), and the openssl
// command as a peer: the other end of the plug-in's sockets in the secure link tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libqz/link/link_support.h"
#include "libqzsd/tls_support.h"

namespace tlstest {

// A listening loopback descriptor; its port in *port (host order).
inline int rawListen(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

inline int rawConnect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A context of the raw peer: its certificate (none for ""), and, with `caName`, peer
// verification against that authority alone (the peer's certificate required).
inline SSL_CTX *rawContext(bool server, const std::string &certName, const char *caName,
                           int maxVersion = 0)
{
    const Certs &c = Certs::get();
    SSL_CTX *ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!certName.empty()) {
        SSL_CTX_use_certificate_file(ctx, c.path(certName + ".pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, c.path(certName + ".key").c_str(), SSL_FILETYPE_PEM);
    }
    if (caName != nullptr) {
        SSL_CTX_load_verify_locations(ctx, c.path(std::string(caName) + ".pem").c_str(),
                                      nullptr);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    if (maxVersion != 0) SSL_CTX_set_max_proto_version(ctx, maxVersion);
    return ctx;
}

// The openssl command as a child process: arguments after "openssl", standard input from a
// pipe the test writes, standard output and error into a file the test reads.
class OpensslChild {
public:
    OpensslChild(const std::vector<std::string> &args, const std::string &outputPath)
        : output_(outputPath)
    {
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>("openssl"));
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // Only system calls here: the parent may have threads.
            dup2(in[0], 0);
            int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            execvp("openssl", argv.data());
            _exit(127);
        }
        close(in[0]);
        stdin_ = in[1];
    }
    ~OpensslChild()
    {
        closeInput();
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    void write(const std::string &bytes)
    {
        if (::write(stdin_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            ADD_FAILURE() << "short write to openssl";
    }
    void closeInput()
    {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
    }
    std::string output() const { return readFile(output_); }
    bool outputHas(const std::string &text, double seconds = 30) const
    {
        return linktest::waitUntil(
            [&] { return output().find(text) != std::string::npos; }, seconds);
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::string output_;
};

} // namespace tlstest
