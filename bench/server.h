// A server program as a child of a benchmark for the length of one measurement: the built qzd,
// or nats-server (our speed peer, from PATH), on a loopback port the test kit picks, with a
// folder of its own (qzd's local socket lives there). `options` are qzd's further arguments, or
// the lines of a configuration file for nats-server. The destructor stops it and removes the
// folder.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.h"

#ifndef ZINQ_QZD_BIN_DIR
#error "ZINQ_QZD_BIN_DIR must name the folder of the built daemon programs"
#endif

namespace zinqbench {

// A TCP connection to the loopback port, without Nagle's delay; -1 when it cannot be made.
inline int connectLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Whether something accepts TCP connections on the loopback port.
inline bool accepts(int port)
{
    int fd = connectLoopback(port);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

enum class Program { QZD, NATS_SERVER };

class Server {
public:
    explicit Server(Program program = Program::QZD, const std::vector<std::string> &options = {})
    {
        // The folder's name stays short: the local socket's path must fit a socket address.
        char dir[] = "/tmp/zqb.XXXXXX";
        if (mkdtemp(dir) == nullptr) return;
        dir_ = dir;
        // Started as root the daemon runs as another user, which makes its socket here.
        chmod(dir, 0777);
        port_ = zinqtest::unusedPort();
        const std::string port = std::to_string(port_);
        const std::string ipc = "ZINQ_IPC_DIR=" + dir_;
        // ZINQ_BENCH_QZD_DIR names another build's daemon (to set two builds side by side).
        const char *qzdDir = getenv("ZINQ_BENCH_QZD_DIR");
        const std::string qzd = std::string(qzdDir != nullptr ? qzdDir : ZINQ_QZD_BIN_DIR) + "/qzd";
        const std::string config = dir_ + "/nats.conf";
        std::vector<std::string> args;
        if (program == Program::NATS_SERVER) {
            args = {"nats-server", "-a", "127.0.0.1", "-p", port};
            if (!options.empty()) {
                FILE *f = fopen(config.c_str(), "w");
                if (f == nullptr) return;
                for (const std::string &line : options) fprintf(f, "%s\n", line.c_str());
                fclose(f);
                args.insert(args.end(), {"-c", config});
            }
        } else {
            args = {"qzd", "-foreground", "-listen", port};
            args.insert(args.end(), options.begin(), options.end());
        }
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDWR);
            if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(126);
            if (program == Program::NATS_SERVER) execvp("nats-server", argv.data());
            putenv(const_cast<char *>(ipc.c_str()));
            execv(qzd.c_str(), argv.data());
            _exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && !accepts(port_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ready_ = pid_ > 0 && accepts(port_);
    }
    ~Server()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    bool ready() const { return ready_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string &dir() const { return dir_; }
    // The daemon parameter of a zinq transport over TCP.
    std::string tcp() const { return "tcp:127.0.0.1:" + std::to_string(port_); }

private:
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
};

} // namespace zinqbench
