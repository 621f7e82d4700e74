// The routing frame: the routing-global record, the log routines of all routing code and the
// entry points the daemon core calls (start, shutdown, destroy, memory).
#include "qzd/router/routerint.h"

#include <atomic>

namespace qzrd {

Router *gRouter = nullptr;
static std::atomic<Router *> gPublished{nullptr};

Router *publishedRouter()
{
    return gPublished.load(std::memory_order_acquire);
}

Bracket::Bracket()
{
    gRouter->mutex.lock();
}

// The flush of every instance: batches onto their connections, then the rows whose batch was
// refused go down, until no row is marked.
Bracket::~Bracket()
{
    if (gBorderIsPresent) _qzrdBorder_WorkQueue();
    bool queued = false;
    // Taking a row down may take a zone and its internal instances with it: the walk goes over
    // the instances as they were (a retired one stays allocated until the routing loop's top).
    std::vector<Instance *> walk;
    walk.reserve(gRouter->instances.size());
    for (auto &[key, inst] : gRouter->instances) walk.push_back(inst.get());
    for (Instance *inst : walk) {
        // Taking a row down may send to others: again until a pass finds nothing to do.
        for (bool work = true; work;) {
            work = false;
            for (int r = 1; r <= inst->highestRow(); ++r) {
                Row &row = inst->rows[static_cast<size_t>(r)];
                if (row.downMark) {
                    row.downMark = false;
                    work = true;
                    if (row.inUse) linkDown(*inst, r, kReasonBatchRefused);
                }
                if (row.batch.empty()) continue;
                work = true;
                queued = queued || row.link != nullptr;
                if (!enqueueBatch(*inst, row)) row.downMark = true;
            }
        }
    }
    gRouter->mutex.unlock();
    if (queued) wakeLoop();
}

static zinq_status start();
static void shutdownRouting();
static void destroyRouting();
static void routeFromLocal(void *, zinqMsg message, zinq_ipport16);
static void memory(zinq_u64 *buffers, zinq_u64 *bytes, zinq_u64 *data);
static zinq_status inlineDispatch(zinq_ipport16, zinq_u16);

void logLine(const std::string &context, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void logLine(const std::string &context, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    _zinq_vderror(zinq::LogText(context.c_str()).c_str(), fmt, args);
    va_end(args);
}

zinq::LogText esc(const std::string &text)
{
    return zinq::LogText(text.c_str());
}

void logDumpLine(const std::string &context, const std::string &line)
{
    std::string shown;
    size_t from = 0;
    for (;;) {
        const size_t tab = line.find('\t', from);
        shown += esc(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from)).c_str();
        if (tab == std::string::npos) break;
        shown += '\t';
        from = tab + 1;
    }
    logLine(context, "%s", shown.c_str());
}

bool logConnections()
{
    return (gQzd.logFlags & kLogConnections) != 0;
}

void wakeLoop()
{
    if (gRouter != nullptr && gRouter->wake[1] >= 0 && !gRouter->wakePending.exchange(true)) {
        const char b = 1;
        (void)!write(gRouter->wake[1], &b, 1);
    }
}

// TLS of secure neighbors: only the secure routing daemon has it; without it a secure
// neighbor never links.
const qzdNeighborTlsOpsRec *tlsOps()
{
    return gQzdFeatures.neighborTls;
}

// ---- entry points ----

static zinq_status start()
{
    gRouter = new Router();
    gRouter->start = monotonic();
    // Tests only: ZINQ_QZRD_TIME_SCALE (a factor, read once) shortens the long routing timers
    // (the neighbor liveness checks, the loss back-off); the defaults stay as documented.
    if (const char *s = getenv("ZINQ_QZRD_TIME_SCALE"); s != nullptr && atof(s) > 0 && atof(s) <= 1) {
        gRouter->linkCheckInterval *= atof(s);
        gRouter->lossBackoff *= atof(s);
    }
    // Tests only: ZINQ_QZRD_BACKLOG_BOUND (bytes) lowers the bound of a connection's unwritten
    // bytes without a configured limit.
    if (const char *s = getenv("ZINQ_QZRD_BACKLOG_BOUND"); s != nullptr && atol(s) > 0 &&
                                                           static_cast<size_t>(atol(s)) < gRouter->backlogBound)
        gRouter->backlogBound = static_cast<size_t>(atol(s));
    // Tests only: ZINQ_QZRD_FLOOD_IDS lowers the number of flooded ids a router remembers.
    if (const char *s = getenv("ZINQ_QZRD_FLOOD_IDS"); s != nullptr && atol(s) > 0 &&
                                                       static_cast<size_t>(atol(s)) < gRouter->floodIds)
        gRouter->floodIds = static_cast<size_t>(atol(s));
    // Tests only: ZINQ_QZRD_LOCAL_HOLD names a file while which the local networks' dispatchers
    // hold before each data message.
    if (const char *s = getenv("ZINQ_QZRD_LOCAL_HOLD"); s != nullptr) gRouter->localHold = s;
    if (const char *s = getenv("ZINQ_QZRD_LOCAL_DOWN"); s != nullptr && atof(s) > 0)
        gRouter->localDown = atof(s);
    if (const char *s = getenv("ZINQ_QZRD_HELLO_INTERVAL"); s != nullptr && atof(s) > 0) {
        gRouter->helloInterval = atof(s);
        gRouter->firstHello = std::min(gRouter->firstHello, gRouter->helloInterval);
    }
    if (pipe2(gRouter->wake, O_NONBLOCK | O_CLOEXEC) != 0) return ZINQ_NO_MEMORY;
    gRouter->resolver = std::make_unique<Resolver>(resolveName);
    // The daemon's certificate for its links to neighbors, from the certificate holder.
    if (tlsOps() != nullptr) tlsOps()->start();
    RoutingConfig &c = gRouter->config;
    c.idle = gQzd.idle != 0;
    c.apply.resolve = resolveName;
    c.apply.instanceAdded = instanceAdded;
    c.apply.instanceRemoved = instanceRemoved;
    c.apply.neighborAdded = neighborAdded;
    c.apply.neighborRemoved = neighborRemoved;
    c.apply.acceptAnyChanged = acceptAnyChanged;
    c.apply.localAdded = localAdded;
    c.apply.localRemoved = localRemoved;
    c.apply.localSubjectsChanged = localSubjectsChanged;
    c.apply.exportRules = []() -> border::ExportRules * {
        return gBorderIsPresent ? &gRouter->border->exportRules : nullptr;
    };
    // The name paths go over the rules again; not before border routing has started.
    c.apply.exportRulesChanged = [](int code) {
        if (gBorderIsPresent && gRouter->border->started)
            border::scheduleAllNamePathsCheck(gRouter->border->sweeps, code, monotonic());
    };
    // The configuration's texts hold names from the pages, the import and the store.
    c.logs.log = [](const std::string &context, const std::string &text) {
        logLine(context, "%s", esc(text).c_str());
    };
    c.logs.configLog = [](const std::string &context, const std::string &text) {
        if (!gQzd.logConfigOn) return;
        logLine(context, "%s", esc(text).c_str());
    };
    if (tlsOps() != nullptr)
        c.apply.isCertificate = [](const std::string &pem) {
            return tlsOps()->isCertificate(pem.c_str()) != ZINQ_FALSE;
        };
    zinq_status s = ZINQ_OK;
    {
        Bracket bracket;
        c.storeLock = gQzd.storeMutex;
        if (gQzd.store != nullptr) s = replay(c, gQzd.store);
        c.store = gQzd.store;
        if (s == ZINQ_OK) _qzrdBorder_Start();
    }
    gPublished.store(gRouter, std::memory_order_release);
    if (s != ZINQ_OK) return s;
    gRouter->io = std::thread(loop);
    return ZINQ_OK;
}

static void shutdownRouting()
{
    if (gRouter == nullptr) return;
    {
        std::lock_guard<std::recursive_mutex> lock(gRouter->mutex);
        gRouter->stopping = true;
        // The configuration stays in the store: nothing below deletes a record.
        gRouter->config.store = nullptr;
    }
    wakeLoop();
    if (gRouter->io.joinable()) gRouter->io.join();
    {
        std::lock_guard<std::recursive_mutex> lock(gRouter->mutex);
        // Border routing goes first, now that the store is closed: its zones and their internal
        // instances are torn down here rather than left for callbacks that would reach them freed.
        _qzrdBorder_Destroy();
        std::vector<std::string> names;
        for (const auto &i : gRouter->config.instances) names.push_back(i.name);
        for (auto it = names.rbegin(); it != names.rend(); ++it)
            removeInstance(gRouter->config, it->c_str());
        // The border instance refuses removal; its running part goes, its configuration stays.
        for (auto &i : gRouter->config.instances)
            if (i.borderLevel != 0) instanceRemoved(i);
        gRouter->retiredInstances.clear();
    }
    endRetired();
}

static void destroyRouting()
{
    if (gRouter == nullptr) return;
    gPublished.store(nullptr, std::memory_order_release);
    if (gRouter->wake[0] >= 0) close(gRouter->wake[0]);
    if (gRouter->wake[1] >= 0) close(gRouter->wake[1]);
    delete gRouter;
    gRouter = nullptr;
}

static void routeFromLocal(void *, zinqMsg message, zinq_ipport16)
{
    // Local networks come with the next part of routing: nothing is routed yet.
    if (message != nullptr) zinqMsg_Destroy(message);
}

// What the connections of the neighbors that are up hold for writing (the report's "To
// neighbors:" line): the buffers that hold unwritten bytes, the bytes those buffers take, and
// the unwritten bytes in them.
static void memory(zinq_u64 *buffers, zinq_u64 *bytes, zinq_u64 *data)
{
    *buffers = 0;
    *bytes = 0;
    *data = 0;
    if (publishedRouter() == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(gRouter->mutex);
    for (const auto &[name, inst] : gRouter->instances)
        for (const auto &row : inst->rows) {
            if (!row.inUse || row.state != kUp || !row.link || row.link->backlog() == 0) continue;
            ++*buffers;
            *bytes += row.link->out.capacity();
            *data += row.link->backlog();
        }
}

static zinq_status inlineDispatch(zinq_ipport16, zinq_u16)
{
    return ZINQ_OK;
}

} // namespace qzrd

using namespace qzrd;

extern const qzdRoutingOpsRec kQzrdRoutingOps = {
    start, shutdownRouting, destroyRouting, routeFromLocal, memory, inlineDispatch, displayState,
};

qzrd::RoutingConfig *_qzrd_Config(std::recursive_mutex **mutex) noexcept
{
    if (publishedRouter() == nullptr) return nullptr;
    *mutex = &gRouter->mutex;
    return &gRouter->config;
}
