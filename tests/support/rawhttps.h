// HTTPS for the web interface's tests through a TLS client nobody here wrote (openssl s_client):
// the request bytes as given and every byte of the response up to the server's close, and the
// certificate a TLS server presents.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>

#include "support/daemon.h"

namespace zinqtest {

// The standard output of a shell command (its standard error is dropped).
inline std::string tlsToolOutput(const std::string &command)
{
    std::string out;
    FILE *p = popen(("(" + command + ") 2>/dev/null").c_str(), "r");
    if (p == nullptr) return out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
    pclose(p);
    return out;
}

// Sends `request` over TLS to the port (host order) of the address, from the network namespace
// when one is named; the whole response.
inline std::string httpsRequest(int port, const std::string &request,
                                const std::string &address = "127.0.0.1", const std::string &netns = "")
{
    TempDir dir;
    const std::string file = dir.file("request");
    std::ofstream(file, std::ios::binary) << request;
    // -quiet: no session print-out, and the end of the request file does not end the session.
    return tlsToolOutput((netns.empty() ? "" : "ip netns exec " + netns + " ") +
                         "timeout 30 openssl s_client -connect " + address + ":" + std::to_string(port) +
                         " -quiet < '" + file + "'");
}

// A GET of `path` over TLS, with more header lines when given.
inline std::string httpsGet(int port, const std::string &path, const std::string &headers = "",
                            const std::string &address = "127.0.0.1", const std::string &netns = "")
{
    return httpsRequest(port, "GET " + path + " HTTP/1.0\r\nHost: " + address + ":" +
                                  std::to_string(port) + "\r\n" + headers + "\r\n",
                        address, netns);
}

// The certificate the TLS server on the loopback port presents, as PEM ("" when none).
inline std::string presentedCertificate(int port)
{
    return tlsToolOutput("timeout 30 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                       " </dev/null | openssl x509");
}

// A PEM file's certificate as `presentedCertificate` writes it.
inline std::string certificateOfFile(const std::string &path)
{
    return tlsToolOutput("openssl x509 -in '" + path + "'");
}

} // namespace zinqtest
