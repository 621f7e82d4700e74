// Request/reply between two applications on one host through the built daemon program: the
// round trip when the reply goes straight to the requester's point-to-point engine, next to the
// round trip when both the request and the reply go through the daemon. p50 and p99 in
// microseconds; the request always goes through the daemon.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/latency.h"
#include "support/ports.h"

#include "zinq/zinq.h"

#ifndef ZINQ_QZD_BIN_DIR
#error "ZINQ_QZD_BIN_DIR must name the folder of the built daemon programs"
#endif

namespace {

bool accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// The daemon program as a child for the length of one benchmark, with a folder of its own
// for its local socket.
class Daemon {
public:
    Daemon()
    {
        char dir[] = "/tmp/zinq-bench-XXXXXX";
        if (mkdtemp(dir) == nullptr) return;
        dir_ = dir;
        // Started as root the daemon runs as another user, which makes its socket here.
        chmod(dir, 0777);
        port_ = zinqtest::unusedPort();
        const std::string program = std::string(ZINQ_QZD_BIN_DIR) + "/qzd";
        const std::string listen = std::to_string(port_);
        const std::string ipc = "ZINQ_IPC_DIR=" + dir_;
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDWR);
            if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(126);
            putenv(const_cast<char *>(ipc.c_str()));
            execl(program.c_str(), "qzd", "-foreground", "-listen", listen.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && !accepts(port_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ready_ = pid_ > 0 && accepts(port_);
    }
    ~Daemon()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    bool ready() const { return ready_; }
    std::string param() const { return "tcp:127.0.0.1:" + std::to_string(port_); }

private:
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
};

struct Replier {
    zinqTransport transport = 0;
    zinqMsg reply = nullptr;
};

void answer(zinqEvent, zinqMsg request, void *closure)
{
    auto *r = static_cast<Replier *>(closure);
    zinqTransport_SendReply(r->transport, r->reply, request);
}

zinqMsg makeRequest()
{
    zinqMsg m = nullptr;
    zinqMsg_Create(&m);
    std::string payload(32, 'x');
    zinqMsg_AddOpaqueEx(m, "p", payload.data(), static_cast<zinq_u32>(payload.size()), 0);
    zinqMsg_SetSendSubject(m, "bench.rr");
    return m;
}

// state.range(0): 1 when both applications have a point-to-point engine (the direct reply),
// 0 when neither has (everything through the daemon).
void BM_RequestReply(benchmark::State &state)
{
    const bool direct = state.range(0) != 0;
    state.SetLabel(direct ? "reply direct" : "reply through the daemon");
    Daemon daemon;
    if (!daemon.ready()) {
        state.SkipWithError("the daemon did not start");
        return;
    }
    zinq_Open();
    const std::string service = std::to_string(zinqtest::unusedPort()) + (direct ? ":" : "");
    zinqTransport requester = 0;
    Replier replier;
    zinqTransport_Create(&requester, service.c_str(), nullptr, daemon.param().c_str());
    zinqTransport_Create(&replier.transport, service.c_str(), nullptr, daemon.param().c_str());
    zinqQueue queue = 0;
    zinqQueue_Create(&queue);
    zinqMsg_Create(&replier.reply);
    zinqMsg_AddI32Ex(replier.reply, "n", 1, 0);
    zinqEvent listener = 0;
    zinqEvent_CreateListener(&listener, queue, answer, replier.transport, "bench.rr", &replier);
    zinqDispatcher dispatcher = 0;
    zinqDispatcher_CreateEx(&dispatcher, queue, -1.0);
    zinqMsg request = makeRequest();

    // Until the daemon knows of the replier's subscription a request finds nobody.
    zinq_status s = ZINQ_TIMEOUT;
    for (int attempt = 0; attempt < 20 && s != ZINQ_OK; ++attempt) {
        zinqMsg reply = nullptr;
        s = zinqTransport_SendRequest(requester, request, &reply, 0.5);
        if (s == ZINQ_OK) zinqMsg_Destroy(reply);
    }
    std::vector<double> samples;
    if (s != ZINQ_OK) state.SkipWithError("the replier never answered");
    else
        for (auto _ : state) {
            zinqMsg reply = nullptr;
            auto t0 = std::chrono::steady_clock::now();
            if (zinqTransport_SendRequest(requester, request, &reply, 5.0) != ZINQ_OK) {
                state.SkipWithError("a request timed out");
                break;
            }
            std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
            zinqMsg_Destroy(reply);
            state.SetIterationTime(d.count());
            samples.push_back(d.count() * 1e6);
        }
    reportPercentiles(state, samples);

    zinqMsg_Destroy(request);
    zinqDispatcher_Destroy(dispatcher);
    zinqEvent_DestroyEx(listener, nullptr);
    zinqQueue_DestroyEx(queue, nullptr, nullptr);
    zinqTransport_Destroy(replier.transport);
    zinqTransport_Destroy(requester);
    zinqMsg_Destroy(replier.reply);
    zinq_Close();
}
BENCHMARK(BM_RequestReply)->Arg(1)->Arg(0)->UseManualTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
