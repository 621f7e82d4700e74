// The inter-process queue on one host: messages per second and MB/s from one queue to another
// over a local socket and over TCP on loopback, for wire messages of 16, 128, 1024 and 65536
// bytes, each next to a plain socket pump of the same bytes (large reads and writes between
// two threads: what this machine can move at all). "vs_pump" is the queue's byte rate over the
// pump's. Each size runs with the default batch mode (every message written by its enqueue
// unless a backlog has formed) and with timer batching (writes collected for 25 ms or 128 KiB).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "libqz/link/ipq.h"
#include "libqz/msg/msg.h"
#include "libqz/link/tcpsocket.h"
#include "zinq/msg.h"
#include "zinq/open.h"

namespace {

using Clock = std::chrono::steady_clock;

const zinq_ipaddr32 kLoopback = htonl(INADDR_LOOPBACK);

std::string ipcPath()
{
    static const std::string path = [] {
        char dir[] = "/tmp/zinq-bench-XXXXXX";
        std::string d = mkdtemp(dir);
        setenv("ZINQ_IPC_DIR", d.c_str(), 1);
        return d + "/ipc.bench";
    }();
    return path;
}

void openLibrary()
{
    static const bool opened = zinq_Open() == ZINQ_OK;
    if (!opened) abort();
}

// A connected pair of plain sockets (the sender's and the receiver's), local or TCP.
struct SocketPair {
    _zinqTcpSocket sender = nullptr;
    _zinqTcpSocket receiver = nullptr;
};

SocketPair connectPair(bool local)
{
    SocketPair p;
    _zinqTcpSocket l = nullptr;
    _zinqTcpSocket_CreateListen(&l, 0, ZINQ_ID_EVM_IO_QUEUE, local);
    if (local) {
        unlink(ipcPath().c_str());
        _zinqTcpSocket_BindLocal(l, ipcPath().c_str());
    } else {
        _zinqTcpSocket_BindInet(l, kLoopback, 0, ZINQ_FALSE);
    }
    _zinqTcpSocket_Listen(l);
    _zinqTcpSocket_CreateConnect(&p.sender, 0, ZINQ_ID_EVM_IO_QUEUE, local);
    if (local)
        _zinqTcpSocket_ConnectLocal(p.sender, ipcPath().c_str());
    else
        _zinqTcpSocket_ConnectInet(p.sender, kLoopback, l->boundPort);
    while (_zinqTcpSocket_Accept(l, &p.receiver, ZINQ_ID_EVM_IO_QUEUE) == ZINQTCPSOCKET_WOULDBLOCK)
        std::this_thread::yield();
    _zinqTcpSocket_WaitForConnectionComplete(p.sender, 10);
    _zinqTcpSocket_Destroy(l);
    return p;
}

// The pump: one thread writes `total` bytes in 128 KiB writes, the other reads them in 128 KiB
// reads, both blocking. Bytes per second.
double pumpRate(bool local)
{
    static std::map<bool, double> rates;
    if (auto it = rates.find(local); it != rates.end()) return it->second;
    SocketPair p = connectPair(local);
    _zinqTcpSocket_SetBlockingMode(p.sender, ZINQTCPSOCKET_BLOCKING);
    _zinqTcpSocket_SetBlockingMode(p.receiver, ZINQTCPSOCKET_BLOCKING);
    constexpr size_t kTotal = 2048ull * 1024 * 1024;
    constexpr zinq_u32 kChunk = 131072;
    const auto start = Clock::now();
    std::thread reader([&] {
        std::vector<zinq_u8> buffer(kChunk);
        size_t got = 0;
        while (got < kTotal) {
            zinq_u32 n = 0;
            if (_zinqTcpSocket_Recv(p.receiver, buffer.data(), kChunk, &n) != ZINQTCPSOCKET_OK) break;
            got += n;
        }
    });
    std::vector<zinq_u8> data(kChunk, 0x5A);
    size_t sent = 0;
    while (sent < kTotal) {
        zinq_u32 n = 0;
        if (_zinqTcpSocket_Send(p.sender, data.data(), kChunk, &n) != ZINQTCPSOCKET_OK) break;
        sent += n;
    }
    reader.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    _zinqTcpSocket_Destroy(p.sender);
    _zinqTcpSocket_Destroy(p.receiver);
    rates[local] = static_cast<double>(kTotal) / seconds;
    return rates[local];
}

// A message whose image is as close to `size` bytes as the encoding allows (never above).
zinqMsg messageOf(zinq_u32 size, zinq_u32 *actual)
{
    zinqMsg best = nullptr;
    for (zinq_u32 payload = size; ; --payload) {
        zinqMsg m = nullptr;
        zinqMsg_Create(&m);
        if (payload > 0) {
            std::vector<zinq_u8> bytes(payload, 0x42);
            zinqMsg_AddOpaqueEx(m, "p", bytes.data(), payload, 0);
        }
        zinq_u32 n = 0;
        zinqMsg_GetByteSize(m, &n);
        if (n <= size || payload == 0) {
            best = m;
            *actual = n;
            break;
        }
        zinqMsg_Destroy(m);
    }
    return best;
}

struct Receiver {
    std::atomic<zinq_u64> messages{0};
};

void onData(_zinqIPQ, _zinqDpa messages, void *arg)
{
    auto *r = static_cast<Receiver *>(arg);
    for (zinq_u32 i = 0; i < messages->nU; ++i) _zinqMsg_Release(static_cast<zinqMsg>(messages->a[i]));
    r->messages.fetch_add(messages->nU, std::memory_order_relaxed);
}

// args: 0 TCP / 1 local, wire message size, batch mode.
void BM_LinkQueue(benchmark::State &state)
{
    openLibrary();
    const bool local = state.range(0) != 0;
    const auto batchMode = static_cast<zinq_u32>(state.range(2));
    const double pump = pumpRate(local);
    zinq_u32 size = 0;
    zinqMsg m = messageOf(static_cast<zinq_u32>(state.range(1)), &size);

    SocketPair p = connectPair(local);
    _zinqIPQ out = nullptr, in = nullptr;
    _zinqIPQ_Create(&out, nullptr, p.sender);
    _zinqIPQ_Create(&in, nullptr, p.receiver);
    Receiver receiver;
    _zinqIPQ_SetDataCB(in, ZINQ_ID_EVM_IO_QUEUE, onData, &receiver);
    // Senders wait while 16 MiB are queued, as a daemon's clients do.
    _zinqIPQ_SetBlockingOnExcessiveBacklog(out, ZINQ_TRUE);
    _zinqIPQ_SetBatchMode(out, batchMode);

    const zinq_u64 perIteration = std::clamp<zinq_u64>((64ull << 20) / size, 2000, 1000000);
    zinq_u64 total = 0;
    double seconds = 0;
    for (auto _ : state) {
        const zinq_u64 target = receiver.messages.load() + perIteration;
        const auto start = Clock::now();
        for (zinq_u64 i = 0; i < perIteration; ++i) _zinqIPQ_Enqueue(out, m, ZINQ_FALSE);
        while (receiver.messages.load(std::memory_order_relaxed) < target) std::this_thread::yield();
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        total += perIteration;
    }
    const double bytes = static_cast<double>(total) * size;
    state.SetItemsProcessed(static_cast<int64_t>(total));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["wire_bytes"] = size;
    state.counters["msgs/s"] = static_cast<double>(total) / seconds;
    state.counters["MB/s"] = bytes / seconds / 1e6;
    state.counters["pump_MB/s"] = pump / 1e6;
    state.counters["vs_pump"] = bytes / seconds / pump;
    state.SetLabel(std::string(local ? "local" : "tcp") + (batchMode != 0 ? " timer-batch" : ""));

    _zinqIPQ_Destroy(out, ZINQ_FALSE);
    _zinqIPQ_Destroy(in, ZINQ_FALSE);
    zinqMsg_Destroy(m);
}
BENCHMARK(BM_LinkQueue)
    ->ArgsProduct({{1, 0}, {16, 128, 1024, 65536}, {ZINQ_TRANSPORT_DEFAULT_BATCH, ZINQ_TRANSPORT_TIMER_BATCH}})
    ->ArgNames({"local", "bytes", "batch"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The pump alone, for the record.
void BM_Pump(benchmark::State &state)
{
    openLibrary();
    const bool local = state.range(0) != 0;
    double rate = 0;
    for (auto _ : state) rate = pumpRate(local);
    state.counters["MB/s"] = rate / 1e6;
    state.SetLabel(local ? "local" : "tcp");
}
BENCHMARK(BM_Pump)->Arg(1)->Arg(0)->ArgNames({"local"})->Iterations(1);

} // namespace

BENCHMARK_MAIN();
