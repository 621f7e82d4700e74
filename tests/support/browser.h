// A real browser for the web interface's tests: headless Chromium driven through chromedriver
// (Debian's chromium and chromium-driver) over its WebDriver HTTP interface. The test starts
// chromedriver as a child process on a free port, opens one browser session and drives it:
// navigate, read the title and the document as the browser holds it after its scripts ran,
// click, and save screenshots. Given a network namespace, chromedriver and the browser run in
// it (`ip netns exec`, root only) and the test reaches chromedriver through sockets opened
// there, so the pages of daemons in that namespace's network are within the browser's reach.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon.h"
#include "support/ports.h"
#include "support/rawhttp.h"

namespace zinqtest {

// A JSON string literal of `text`.
inline std::string jsonString(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The string value that follows `"key":` in a JSON text ("" when there is none).
inline std::string jsonStringAfter(const std::string &json, const std::string &key)
{
    size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return "";
    at = json.find_first_not_of(" ", at + key.size() + 3);
    if (at == std::string::npos || json[at] != '"') return "";
    std::string out;
    for (size_t i = at + 1; i < json.size(); ++i) {
        char c = json[i];
        if (c == '"') return out;
        if (c != '\\' || i + 1 >= json.size()) {
            out += c;
            continue;
        }
        char e = json[++i];
        switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
            unsigned code = static_cast<unsigned>(strtoul(json.substr(i + 1, 4).c_str(), nullptr, 16));
            i += 4;
            if (code < 0x80) {
                out += static_cast<char>(code);
            } else if (code < 0x800) {
                out += static_cast<char>(0xC0 | (code >> 6));
                out += static_cast<char>(0x80 | (code & 0x3F));
            } else {
                out += static_cast<char>(0xE0 | (code >> 12));
                out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (code & 0x3F));
            }
            break;
        }
        default: out += e;
        }
    }
    return out;
}

// Where the screenshots of a test run go: under the build tree.
inline std::string artefactDir()
{
#ifdef ZINQ_ARTEFACT_DIR
    std::string dir = ZINQ_ARTEFACT_DIR;
#else
    std::string dir = "/tmp/zinq-artefacts";
#endif
    std::string path;
    for (size_t at = 0; at != std::string::npos;) {
        at = dir.find('/', at + 1);
        path = dir.substr(0, at);
        mkdir(path.c_str(), 0755);
    }
    return dir;
}

class Browser {
public:
    // `extraArgs`: more command-line switches for the browser (e.g. "--ignore-certificate-errors"
    // for a daemon's self-signed certificate).
    explicit Browser(const std::vector<std::string> &extraArgs = {}, const std::string &netns = "")
        : netns_(netns)
    {
        port_ = unusedPort();
        std::string portArg = "--port=" + std::to_string(port_);
        std::string logPath = dir_.file("chromedriver.log");
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            if (netns_.empty())
                execlp("chromedriver", "chromedriver", portArg.c_str(), static_cast<char *>(nullptr));
            else
                execlp("ip", "ip", "netns", "exec", netns_.c_str(), "chromedriver", portArg.c_str(),
                       static_cast<char *>(nullptr));
            _exit(127);
        }
        bool up = waitFor([&] {
            int fd = connectDriver();
            if (fd >= 0) close(fd);
            return fd >= 0;
        }, 30);
        if (!up) return;
        // A profile of its own per session, in the test's folder. The rest turns off what a test
        // never uses and would otherwise cost the browser most of its CPU: the address bar's popup,
        // which it builds as a page of its own in a renderer of its own at start; extensions,
        // component updates, crash reports and sound; a renderer per site and a separate GPU
        // process (one renderer and the GPU work in the browser's own process do for a test).
        std::string body =
            "{\"capabilities\":{\"alwaysMatch\":{\"goog:chromeOptions\":{\"binary\":"
            "\"/usr/bin/chromium\",\"args\":[\"--headless\",\"--no-sandbox\",\"--disable-gpu\","
            "\"--disable-dev-shm-usage\",\"--window-size=1100,760\",\"--user-data-dir=" +
            dir_.file("profile") + "\"";
        for (const char *a :
             {"--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup,WebUIOmniboxFullPopup",
              "--disable-extensions", "--disable-component-update", "--disable-breakpad",
              "--disable-crash-reporter", "--mute-audio", "--renderer-process-limit=1",
              "--in-process-gpu"})
            body += "," + jsonString(a);
        for (const std::string &a : extraArgs) body += "," + jsonString(a);
        body += "]}}}}";
        // A browser that a busy machine could not start is tried again, twice.
        for (int attempt = 0; attempt < 3 && session_.empty(); ++attempt) {
            const std::string answer = request("POST", "/session", body);
            session_ = jsonStringAfter(answer, "sessionId");
            if (session_.empty()) refusals_ += "session " + std::to_string(attempt) + ": " + answer + "\n";
        }
    }
    ~Browser()
    {
        if (!session_.empty()) request("DELETE", "/session/" + session_, "");
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    Browser(const Browser &) = delete;
    Browser &operator=(const Browser &) = delete;

    bool ready() const { return !session_.empty(); }
    std::string log() const { return readFile(dir_.file("chromedriver.log")) + refusals_; }

    // Loads `url`. Chromium gives up a load with ERR_NETWORK_CHANGED when the host's links or
    // addresses change while it is under way, which a program outside the test may do at any
    // time; as a user would, the page is loaded again, a few times.
    void go(const std::string &url)
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            command("POST", "/url", "{\"url\":" + jsonString(url) + "}");
            if (script("return document.body !== null && "
                       "document.body.classList.contains('neterror') && "
                       "document.documentElement.innerHTML.indexOf('ERR_NETWORK_CHANGED') >= 0;")
                    .find("\"value\":true") == std::string::npos)
                return;
            fprintf(stderr, "browser: the load of %s was given up (ERR_NETWORK_CHANGED)%s\n",
                    url.c_str(), attempt < 4 ? ", loading it again" : "");
        }
    }
    std::string title() { return jsonStringAfter(command("GET", "/title", ""), "value"); }
    // The document as the browser holds it now (after its scripts ran).
    std::string source() { return jsonStringAfter(command("GET", "/source", ""), "value"); }
    // Clicks the first element the CSS selector finds; false when none is found.
    bool click(const std::string &selector)
    {
        std::string found = command("POST", "/element",
                                    "{\"using\":\"css selector\",\"value\":" + jsonString(selector) + "}");
        std::string id = jsonStringAfter(found, "element-6066-11e4-a52e-4f735466cecf");
        if (id.empty()) return false;
        command("POST", "/element/" + id + "/click", "{}");
        return true;
    }
    // Clicks and waits until the browser has loaded the next document (a mark set on the
    // present one is gone). false when the element is not found or nothing loads in time.
    bool clickAndLoad(const std::string &selector)
    {
        script("window.zinqOldPage = true;");
        if (!click(selector)) return false;
        return waitFor([&] {
            return script("return window.zinqOldPage === undefined && "
                          "document.readyState === 'complete';")
                       .find("\"value\":true") != std::string::npos;
        }, 30);
    }
    // Runs a script in the page; the raw response.
    std::string script(const std::string &text)
    {
        return command("POST", "/execute/sync", "{\"script\":" + jsonString(text) + ",\"args\":[]}");
    }
    // Saves a PNG of the window as <artefact dir>/<name>.png; the path, "" on failure.
    std::string screenshot(const std::string &name)
    {
        std::string b64 = jsonStringAfter(command("GET", "/screenshot", ""), "value");
        if (b64.empty()) return "";
        std::vector<unsigned char> png(b64.size());
        int n = EVP_DecodeBlock(png.data(), reinterpret_cast<const unsigned char *>(b64.data()),
                                static_cast<int>(b64.size()));
        if (n <= 0) return "";
        // EVP_DecodeBlock counts the padding as zero bytes.
        size_t size = static_cast<size_t>(n);
        for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i) size--;
        std::string path = artefactDir() + "/" + name + ".png";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(png.data()),
                                                   static_cast<std::streamsize>(size));
        return path;
    }

private:
    // A connection to chromedriver, from inside its namespace when it has one; -1 on failure.
    int connectDriver() const
    {
        int fd = -1;
        if (netns_.empty()) {
            fd = socket(AF_INET, SOCK_STREAM, 0);
        } else {
            // The socket keeps the namespace of the thread that made it.
            std::thread opener([&] {
                int ns = open(("/var/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC);
                if (ns < 0) return;
                if (setns(ns, CLONE_NEWNET) == 0) fd = socket(AF_INET, SOCK_STREAM, 0);
                close(ns);
            });
            opener.join();
        }
        if (fd < 0) return -1;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port_));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    std::string command(const std::string &method, const std::string &path, const std::string &body)
    {
        return request(method, "/session/" + session_ + path, body);
    }
    // One WebDriver request; the response body. chromedriver keeps connections open, so the
    // response ends where its length says.
    std::string request(const std::string &method, const std::string &path, const std::string &body)
    {
        int fd = connectDriver();
        if (fd < 0) return "";
        std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Connection: close\r\n";
        if (method != "GET")
            head += "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n";
        std::string out = head + "\r\n" + (method != "GET" ? body : "");
        for (size_t done = 0; done < out.size();) {
            ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        std::string all;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        std::string payload;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char chunk[65536];
                ssize_t n = recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                all.append(chunk, static_cast<size_t>(n));
            }
            size_t end = all.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            std::string headers = all.substr(0, end);
            for (char &c : headers) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            payload = all.substr(end + 4);
            size_t length = headers.find("content-length:");
            if (length != std::string::npos &&
                payload.size() >= strtoul(headers.c_str() + length + 15, nullptr, 10))
                break;
            if (headers.find("chunked") != std::string::npos &&
                payload.find("\r\n0\r\n\r\n") != std::string::npos)
                break;
        }
        close(fd);
        size_t end = all.find("\r\n\r\n");
        if (end == std::string::npos) return "";
        std::string headers = all.substr(0, end);
        for (char &c : headers) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        payload = all.substr(end + 4);
        if (headers.find("chunked") == std::string::npos) return payload;
        std::string joined;
        for (size_t at = 0; at < payload.size();) {
            size_t line = payload.find("\r\n", at);
            if (line == std::string::npos) break;
            size_t size = strtoul(payload.substr(at, line - at).c_str(), nullptr, 16);
            if (size == 0) break;
            joined += payload.substr(line + 2, size);
            at = line + 2 + size + 2;
        }
        return joined;
    }

    std::string netns_;
    TempDir dir_;
    int port_ = 0;
    pid_t pid_ = 0;
    std::string session_;
    std::string refusals_; // what the driver answered to each session it could not make
};

} // namespace zinqtest
