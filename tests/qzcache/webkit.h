// qzcache's administration pages from outside: a qzcache process with its server on loopback,
// raw HTTP requests and HTTPS ones through openssl s_client, and the parts of a response.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "qzcache/cachekit.h"
#include "support/ports.h"
#include "support/rawhttp.h"
#include "support/rawhttps.h"

namespace cachetest {

// A response split at its empty line; the body keeps its terminating zero byte.
struct Response {
    std::string all, head, body;
    explicit Response(std::string bytes) : all(std::move(bytes))
    {
        const size_t at = all.find("\r\n\r\n");
        head = all.substr(0, at);
        body = at == std::string::npos ? "" : all.substr(at + 4);
    }
    bool has(const std::string &text) const { return all.find(text) != std::string::npos; }
    // The status line's code; 0 without one.
    int code() const { return head.size() > 12 ? atoi(head.c_str() + 9) : 0; }
};

inline std::string hostName()
{
    char name[64] = "";
    gethostname(name, sizeof name - 1);
    return name;
}

// Form fields as "application/x-www-form-urlencoded".
inline std::string formBody(const std::vector<std::pair<std::string, std::string>> &fields)
{
    std::string body;
    for (const auto &[name, value] : fields) {
        if (!body.empty()) body += "&";
        for (const std::string *part : {&name, &value}) {
            for (unsigned char c : *part) {
                if (isalnum(c) || c == '.' || c == '-' || c == '_') {
                    body += static_cast<char>(c);
                } else {
                    char hex[4];
                    snprintf(hex, sizeof hex, "%%%02X", c);
                    body += hex;
                }
            }
            if (part == &name) body += "=";
        }
    }
    return body;
}

// A qzcache with its administration server: HTTP on a loopback port of the test's choice
// (unless the arguments say otherwise), HTTPS where the system puts it.
class WebCache {
public:
    WebCache(const std::string &store, std::vector<std::string> args = {},
             bool defaultHttp = true)
        : http_(zinqtest::unusedPort())
    {
        if (defaultHttp) {
            args.insert(args.begin(), "127.0.0.1:" + std::to_string(http_));
            args.insert(args.begin(), "-http");
        }
        cache_ = std::make_unique<Cache>(store, args);
    }
    // Started with its interfaces logged; false when that did not happen.
    bool start()
    {
        cache_->start();
        if (!cache_->awaitStarted()) return false;
        if (!cache_->await("interface - ")) return false;
        return waitFor([&] { return ports(); });
    }
    Cache &cache() { return *cache_; }
    int http() const { return http_; }
    int https() const { return https_; }
    std::string httpsUrl() const { return "https://localhost:" + std::to_string(https_) + "/"; }
    std::string httpUrl() const { return "http://localhost:" + std::to_string(http_) + "/"; }

    // One request of raw bytes over HTTP or HTTPS.
    Response raw(const std::string &bytes, bool https) const
    {
        if (https) return Response(zinqtest::httpsRequest(https_, bytes));
        zinqtest::RawHttp client(htons(static_cast<zinq_ipport16>(http_)));
        client.send(bytes);
        return Response(client.response());
    }
    Response get(const std::string &path, bool https, const std::string &headers = "") const
    {
        return raw("GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + headers + "\r\n", https);
    }
    Response post(const std::string &path, const std::string &body, bool https,
                  const std::string &headers = "") const
    {
        return raw("POST " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + headers +
                       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body,
                   https);
    }

private:
    // The ports of the logged interfaces.
    bool ports()
    {
        const std::string log = cache_->log();
        std::smatch m;
        static const std::regex kHttp("Http interface - http://[^:]+:([0-9]+)/");
        static const std::regex kHttps("Https interface - https://[^:]+:([0-9]+)/");
        if (std::regex_search(log, m, kHttp)) http_ = std::stoi(m[1]);
        if (std::regex_search(log, m, kHttps)) https_ = std::stoi(m[1]);
        return true;
    }
    int http_ = 0;
    int https_ = 0;
    std::unique_ptr<Cache> cache_;
};

// A self-signed certificate with its key, made by openssl in a directory of its own for HTTPS
// to be given: the certificate as a TLS client is shown it, its PEM file's text, and the
// certificate followed by its key. `ok` is false when openssl failed.
struct WebCertificate {
    zinqtest::TempDir dir;
    bool ok = false;
    std::string presented, pem, bundle;
    explicit WebCertificate(const std::string &name)
    {
        ok = system(("cd '" + dir.path() + "' && openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 "
                     "-subj /CN=" + name + " -keyout web.key -out web.pem >/dev/null 2>&1 && "
                     "cat web.pem web.key > web.bundle").c_str()) == 0;
        presented = zinqtest::certificateOfFile(dir.file("web.pem"));
        pem = zinqtest::readFile(dir.file("web.pem"));
        bundle = zinqtest::readFile(dir.file("web.bundle"));
    }
};

// Text as a page shows it, decoded: the character references and the entities the encoders
// write.
inline std::string htmlDecoded(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        const size_t end = text.find(';', i);
        if (end == std::string::npos) {
            out += text[i];
            continue;
        }
        const std::string name = text.substr(i + 1, end - i - 1);
        if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "amp") out += '&';
        else if (name == "quot") out += '"';
        else if (name == "nbsp") out += ' ';
        else if (!name.empty() && name[0] == '#') out += static_cast<char>(atoi(name.c_str() + 1));
        else out += "&" + name + ";";
        i = end;
    }
    return out;
}

// The XML page's document, decoded from its text area ("" when the page has none).
inline std::string shownDocument(const Response &page)
{
    const size_t open = page.body.find("<textarea name=\"xml_config\"");
    const size_t start = open == std::string::npos ? open : page.body.find('>', open);
    const size_t end = page.body.find("</textarea>");
    if (start == std::string::npos || end == std::string::npos) return "";
    return htmlDecoded(page.body.substr(start + 1, end - start - 1));
}

// "Authorization: Basic ..." for a name and password.
inline std::string basicAuth(const std::string &user, const std::string &password)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string in = user + ":" + password;
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

} // namespace cachetest
