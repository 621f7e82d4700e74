// What the web interface's system tests share: raw requests and the parts of a response, the
// credential a browser sends, and a secure daemon started with its HTTP and HTTPS listeners on
// ports of the test's choosing.
#pragma once

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon.h"
#include "support/ports.h"
#include "support/rawhttp.h"

namespace zinqtest {

// The body of a raw response, without the terminating zero byte.
inline std::string bodyOf(const std::string &response)
{
    size_t at = response.find("\r\n\r\n");
    std::string body = at == std::string::npos ? "" : response.substr(at + 4);
    if (!body.empty() && body.back() == '\0') body.pop_back();
    return body;
}

// A request over plain HTTP with more header lines and an optional form body (POST); the whole
// response.
inline std::string httpRequest(int port, const std::string &method, const std::string &path,
                               const std::string &headers = "", const std::string &form = "")
{
    RawHttp client(htons(static_cast<zinq_ipport16>(port)));
    std::string request = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" +
                          std::to_string(port) + "\r\n" + headers;
    if (method == "POST")
        request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(form.size()) + "\r\n";
    client.send(request + "\r\n" + form);
    return client.response();
}

// The Base64 text a browser sends for "user:password".
inline std::string base64(const std::string &in)
{
    static const char *const k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
        out += k[(v >> 18) & 63];
        out += k[(v >> 12) & 63];
        out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? k[v & 63] : '=';
    }
    return out;
}

// Where a redirect page sends the browser ("" when the response is none).
inline std::string redirectTarget(const std::string &response)
{
    std::smatch m;
    static const std::regex target("CONTENT=\"0;URL=([^\"]*)\"", std::regex::icase);
    return std::regex_search(response, m, target) ? m[1].str() : "";
}

// A secure daemon with HTTP on `address`:`web` and HTTPS on `address`:`tls` (loopback by
// default). When a port it was given is taken meanwhile by a parallel run, it gets one more
// start on fresh ports.
inline std::unique_ptr<Daemon> startSecure(const std::string &program, std::vector<std::string> args,
                                           int &web, int &tls, DaemonOptions base = {},
                                           const std::string &address = "127.0.0.1")
{
    std::unique_ptr<Daemon> daemon;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0) {
            web = unusedPort();
            tls = unusedPort();
        }
        DaemonOptions o = base;
        o.program = program;
        o.args = args;
        for (std::string a : {std::string("-http"), address + ":" + std::to_string(web),
                              std::string("-https"), address + ":" + std::to_string(tls)})
            o.args.push_back(a);
        daemon = std::make_unique<Daemon>(o);
        daemon->start();
        waitFor([&] {
            return daemon->ready() || procStatus(daemon->pid(), "State:").rfind("Z", 0) == 0;
        }, 30);
        if (daemon->ready()) return daemon;
        if (daemon->log().find("Address already in use") == std::string::npos) break;
    }
    ADD_FAILURE() << "the daemon did not start\n" << daemon->err() << daemon->log();
    return nullptr;
}

} // namespace zinqtest
