// The benchmark of KIV-TCP: what the protocol costs against its floor and
// against raw UDP, every measurement run beside its reference in one run.
//
//   kiv_bench [--quick] [--repeat N] [--only PARTS] [--analysis]
//
// Each side runs as a process of its own (kiv_bench_side, next to this
// program), because the network core is set up once per process, in one
// mode, on the fixed UDP ports 13484 and 13485; the ports must be free (run
// it in a network namespace of its own, as scripts/bench does). Every side
// runs with debug 0 and its standard output on /dev/null.
//
//   1. Round overhead: level 2, loss 0, timeout 2 ms (1,500 messages) and
//      10 ms (300 messages): the client's wall time over (wait rounds x
//      timeout), floor 1, its time beyond the timeout per round and the CPU
//      time per round on each side; beside it a bare sleep, the bare shape of
//      a round and a stop-and-wait round on plain UDP sockets. The engine and
//      the raw round run three times each, in turn; the figure is the
//      engine's time beyond the timeout minus the raw round's.
//   2. Idle cost: a server waiting in kiv_tcp_accept, a server waiting in
//      kiv_tcp_recv, a client in one 5-second round: CPU time over wall time.
//   3. Level 1 against raw UDP: 100,000 messages of 16 and of 1000 bytes; the
//      CPU time of both sides per delivered message, against a plain
//      sendto/recvfrom pair moving the same datagrams between the same ports,
//      and against the same pair writing the trace lines the level-1 path
//      prints, one write each (the floor the programs' output sets); the
//      datagrams the kernel dropped on each path.
//   4. Memory: 10,000 messages at level 2, timeout 1 ms, loss 10 %: the growth
//      of each side's resident memory between message 1,000 and 10,000.
//
// The last line sums the run up, each figure the largest over its cases
// (overhead_ratio: at 10 ms; round_over_raw_*: per timeout, in ms):
//   overhead_ratio=R idle_cpu_pct=P level1_cost_vs_raw=C rss_growth_kib=K
//   round_over_raw_2ms_ms=D round_over_raw_10ms_ms=D level1_vs_traced_raw=C
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace {

std::string side_path;
std::vector<pid_t> live_sides;  // started and not yet reaped

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "kiv_bench: %s\n", why.c_str());
    for (pid_t pid : live_sides) {
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    std::exit(1);
}

int64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_ms(int ms) {
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// ---- Sides ------------------------------------------------------------------------

struct side {
    std::string name;
    pid_t pid = -1;
    int fd = -1;          // read end of the side's result descriptor
    std::string pending;  // a partial line
    std::map<std::string, std::string> values;
};

side start_side(const std::string& name, const std::vector<std::string>& args) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) die("pipe: " + std::string(std::strerror(errno)));
    const pid_t pid = fork();
    if (pid < 0) die("fork: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd < 0) _exit(127);
        dup2(null_fd, 0);
        dup2(null_fd, 1);  // the engine's traces
        dup2(p[1], 3);     // results; dup2 clears close-on-exec
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(side_path.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(side_path.c_str(), argv.data());
        _exit(127);
    }
    close(p[1]);
    live_sides.push_back(pid);
    side s;
    s.name = name;
    s.pid = pid;
    s.fd = p[0];
    return s;
}

// Reads result lines until the side has reported key; false on a timeout.
bool wait_for(side& s, const std::string& key, int timeout_ms) {
    const int64_t deadline = mono_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
    while (s.values.find(key) == s.values.end()) {
        const int64_t left_ms = (deadline - mono_ns()) / 1000000;
        if (left_ms <= 0) return false;
        pollfd pfd{s.fd, POLLIN, 0};
        const int r = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left_ms, INT_MAX)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char buf[512];
        const ssize_t n = read(s.fd, buf, sizeof buf);
        if (n <= 0) die(s.name + " ended before reporting " + key);
        s.pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = s.pending.find('\n')) != std::string::npos) {
            const std::string line = s.pending.substr(0, nl);
            s.pending.erase(0, nl + 1);
            const std::size_t eq = line.find('=');
            const std::string k = eq == std::string::npos ? line : line.substr(0, eq);
            const std::string v = eq == std::string::npos ? "" : line.substr(eq + 1);
            if (k == "error") die(s.name + ": " + v);
            s.values[k] = v;
        }
    }
    return true;
}

void expect(side& s, const std::string& key, int timeout_ms) {
    if (!wait_for(s, key, timeout_ms)) die(s.name + " did not report " + key + " in time");
}

double num(const side& s, const std::string& key) {
    const auto it = s.values.find(key);
    if (it == s.values.end()) die(s.name + " has no " + key);
    return std::strtod(it->second.c_str(), nullptr);
}

void stop(side& s) {
    if (s.pid > 0) {
        kill(s.pid, SIGKILL);
        int status = 0;
        while (waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
        }
        live_sides.erase(std::remove(live_sides.begin(), live_sides.end(), s.pid), live_sides.end());
        s.pid = -1;
    }
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
}

// CPU time of another process, every thread included, in nanoseconds.
int64_t cpu_of(pid_t pid) {
    clockid_t clock;
    if (clock_getcpuclockid(pid, &clock) != 0) die("clock_getcpuclockid failed");
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) die("cannot read the CPU clock of a side");
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Datagrams the kernel dropped on the UDP sockets bound to the given port
// (the last column of /proc/net/udp), summed.
long udp_drops(unsigned port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);  // the column names
    long drops = 0;
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if (local.size() < 5 || local.compare(local.size() - 5, 5, want) != 0) continue;
        std::string f, last;
        while (fields >> f) last = f;
        drops += std::strtol(last.c_str(), nullptr, 10);
    }
    return drops;
}

long path_drops() { return udp_drops(13484) + udp_drops(13485); }

// ---- Settings of the run ------------------------------------------------------------

struct plan {
    // Part 1: each period with the number of messages that makes a run of
    // about three seconds; the engine and the raw round run in turn.
    std::vector<int> round_periods_us = {2000, 10000};
    double round_seconds = 3.0;
    int round_repeat = 3;
    // Silent rounds (no answer: the waiter is cancelled), at the short period
    // only: their extra cost does not depend on the period.
    std::vector<int> silent_periods_us = {2000};
    int idle_ms = 5000;
    long level1_messages = 100000;
    int repeat = 5;
    bool analysis = false;  // also run level 1 with block-buffered output
    long memory_messages = 10000;
    long memory_first = 1000;
};

constexpr int kSideTimeoutMs = 300000;
// Between a side's "ready" and the start of an idle window: the reception
// thread started by the set-up has reached its wait by then.
constexpr int kSettleMs = 200;

// ---- Repetitions ------------------------------------------------------------------------

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The repetition whose figure is the median one (the upper middle of an even count).
std::size_t median_index(const std::vector<double>& ratios) {
    std::vector<std::size_t> idx(ratios.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return ratios[a] < ratios[b]; });
    return idx[idx.size() / 2];
}

// The lowest and the highest figure over the repetitions.
struct run_range {
    double lo, hi;
};

run_range range_of(const std::vector<double>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return {*lo, *hi};
}

// ---- 1. Round overhead --------------------------------------------------------------

struct span {
    double ratio = 0, beyond_us = 0, cpu_us = 0, peer_cpu_us = 0;
};

// A span of n rounds of the given period: wall/(n x T), the time beyond T
// per round, and the CPU time per round of the measured side (and its peer).
span span_of(double wall_ns, double cpu_ns, double peer_cpu_ns, double n, double period_ns) {
    span r;
    r.ratio = wall_ns / (n * period_ns);
    r.beyond_us = (wall_ns - n * period_ns) / n / 1000.0;
    r.cpu_us = cpu_ns / n / 1000.0;
    r.peer_cpu_us = peer_cpu_ns / n / 1000.0;
    return r;
}

struct round_result {
    int period_us = 0, messages = 0;
    double rounds = 0;  // the engine's wait rounds in its median run
    // The references, once each: the bare sleep, and the bare shape of a
    // round (thread started, sleep, cancel, reap), the same number of times.
    span sleep, bare;
    // The engine's level 2 and the raw UDP stop-and-wait round, in turn, one
    // of each per repetition; diffs[i] = engine[i].beyond_us - raw[i].beyond_us.
    std::vector<span> engine, raw;
    std::vector<double> diffs;
    // The same for silent rounds, when measured at this period.
    std::vector<span> silent_engine, silent_raw;
    std::vector<double> silent_diffs;
};

int messages_for(const plan& pl, int period_us) {
    return std::max(10, static_cast<int>(pl.round_seconds * 1e6 / period_us + 0.5));
}

span measure_raw_rounds(const std::string& t, const std::string& n_msgs, double n, double period_ns) {
    side echo = start_side("raw echo", {"raw-receiver", "echo=1", n_msgs});
    expect(echo, "ready", 10000);
    side peer = start_side("raw stop-and-wait rounds", {"bare-rounds", t, n_msgs, "peer=1", "size=16"});
    expect(peer, "done", kSideTimeoutMs);
    expect(echo, "done", 10000);
    stop(peer);
    stop(echo);
    return span_of(num(peer, "peer_round_wall_ns"), num(peer, "peer_round_cpu_ns"), num(echo, "cpu_ns"), n,
                   period_ns);
}

span measure_engine_rounds(const std::string& t, const std::string& n_msgs, double period_ns, double* rounds) {
    side server = start_side("level-2 server", {"server", "version=2", "loss=0", t, n_msgs});
    expect(server, "ready", 10000);
    side client = start_side("level-2 client", {"client", "version=2", "loss=0", t, "size=16", n_msgs});
    expect(client, "done", kSideTimeoutMs);
    expect(server, "done", 10000);
    stop(client);
    stop(server);
    *rounds = num(client, "rounds");
    return span_of(num(client, "wall_ns"), num(client, "cpu_ns"), num(server, "cpu_ns"), *rounds, period_ns);
}

// Silent rounds: nothing answers, so every round ends with the waiter
// cancelled while it waits. Raw: a receiver that never answers. Engine: a
// server that loses every acknowledgement once the connection is open, and
// a client that measures n rounds of its first message, sent again and again.
span measure_raw_silent(const std::string& t, const std::string& n_msgs, double n, double period_ns) {
    side sink = start_side("raw silent receiver", {"raw-receiver"});
    expect(sink, "ready", 10000);
    side peer = start_side("raw silent rounds", {"bare-rounds", t, n_msgs, "peer=1", "size=16"});
    expect(peer, "done", kSideTimeoutMs);
    stop(peer);
    stop(sink);
    return span_of(num(peer, "peer_round_wall_ns"), num(peer, "peer_round_cpu_ns"), 0, n, period_ns);
}

span measure_engine_silent(const std::string& t, int n, double period_ns) {
    side server = start_side("silent level-2 server", {"server", "version=2", "loss=0", t, "silent=1"});
    expect(server, "ready", 10000);
    side client = start_side("silent level-2 client",
                             {"client", "version=2", "loss=0", t, "size=16", "rounds=" + std::to_string(n)});
    expect(client, "done", kSideTimeoutMs);
    stop(client);
    stop(server);
    return span_of(num(client, "wall_ns"), num(client, "cpu_ns"), 0, num(client, "rounds"), period_ns);
}

round_result measure_rounds(const plan& pl, int period_us) {
    round_result r;
    r.period_us = period_us;
    r.messages = messages_for(pl, period_us);
    const std::string t = "timeout=" + std::to_string(period_us);
    const std::string n_msgs = "count=" + std::to_string(r.messages);
    const double period_ns = period_us * 1000.0;
    const double n = r.messages;
    side bare = start_side("bare rounds", {"bare-rounds", t, n_msgs});
    expect(bare, "done", kSideTimeoutMs);
    stop(bare);
    r.sleep = span_of(num(bare, "sleep_wall_ns"), num(bare, "sleep_cpu_ns"), 0, n, period_ns);
    r.bare = span_of(num(bare, "round_wall_ns"), num(bare, "round_cpu_ns"), 0, n, period_ns);
    std::vector<double> rounds;
    for (int i = 0; i < pl.round_repeat; ++i) {
        r.raw.push_back(measure_raw_rounds(t, n_msgs, n, period_ns));
        rounds.push_back(0);
        r.engine.push_back(measure_engine_rounds(t, n_msgs, period_ns, &rounds.back()));
        r.diffs.push_back(r.engine.back().beyond_us - r.raw.back().beyond_us);
    }
    if (std::find(pl.silent_periods_us.begin(), pl.silent_periods_us.end(), period_us) != pl.silent_periods_us.end()) {
        for (int i = 0; i < pl.round_repeat; ++i) {
            r.silent_raw.push_back(measure_raw_silent(t, n_msgs, n, period_ns));
            r.silent_engine.push_back(measure_engine_silent(t, r.messages, period_ns));
            r.silent_diffs.push_back(r.silent_engine.back().beyond_us - r.silent_raw.back().beyond_us);
        }
    }
    r.rounds = rounds[median_index(r.diffs)];
    return r;
}

// ---- 2. Idle cost ----------------------------------------------------------------------

struct idle_result {
    std::string what;
    double cpu_us = 0, wall_s = 0, pct = 0;
};

// CPU over wall time of a side that reported ready and now only waits.
idle_result watch_idle(side& s, int ms) {
    const int64_t c0 = cpu_of(s.pid), w0 = mono_ns();
    sleep_ms(ms);
    const int64_t c1 = cpu_of(s.pid), w1 = mono_ns();
    idle_result r;
    r.cpu_us = static_cast<double>(c1 - c0) / 1000.0;
    r.wall_s = static_cast<double>(w1 - w0) / 1e9;
    r.pct = 100.0 * static_cast<double>(c1 - c0) / static_cast<double>(w1 - w0);
    return r;
}

std::vector<idle_result> measure_idle(const plan& pl) {
    std::vector<idle_result> out;
    // A server waiting for its connection, then one waiting for data.
    struct server_case {
        const char* label;
        std::vector<std::string> args;
        const char* what;
    };
    const server_case servers[] = {
        {"idle server (accept)", {"server", "version=4", "idle=accept"}, "server in kiv_tcp_accept (level 4)"},
        {"idle server (recv)", {"server", "version=2", "idle=recv"}, "server in kiv_tcp_recv (level 2)"},
    };
    for (const server_case& c : servers) {
        side server = start_side(c.label, c.args);
        expect(server, "ready", 10000);
        sleep_ms(kSettleMs);
        idle_result r = watch_idle(server, pl.idle_ms);
        r.what = c.what;
        out.push_back(r);
        stop(server);
    }
    {
        // One message at level 2: the client sleeps its whole round while the
        // server acknowledges; the client times its own kiv_tcp_send.
        const std::string t = "timeout=" + std::to_string(pl.idle_ms * 1000);
        side server = start_side("level-2 server", {"server", "version=2", "loss=0", t});
        expect(server, "ready", 10000);
        side client = start_side("one-round client", {"client", "version=2", "loss=0", t, "count=1", "size=16"});
        expect(client, "done", pl.idle_ms + 60000);
        stop(client);
        stop(server);
        idle_result r;
        r.what = "client in one round (level 2)";
        r.cpu_us = num(client, "cpu_ns") / 1000.0;
        r.wall_s = num(client, "wall_ns") / 1e9;
        r.pct = 100.0 * num(client, "cpu_ns") / num(client, "wall_ns");
        out.push_back(r);
    }
    return out;
}

// ---- 3. Level 1 against raw UDP ------------------------------------------------------

struct flow_result {
    double sent = 0, delivered = 0, drops = 0, sender_cpu_us = 0, receiver_cpu_us = 0;
    double receiver_mallocs = 0, sender_mallocs = 0;
    double cost_us() const { return (sender_cpu_us + receiver_cpu_us) / delivered; }
};

enum class path { engine, engine_block_buffered, raw, raw_traced, raw_traced_two_threads };

flow_result run_flow(path p, int size, long count) {
    const std::string n = "count=" + std::to_string(count);
    const std::string sz = "size=" + std::to_string(size);
    const bool engine = p == path::engine || p == path::engine_block_buffered;
    const std::string out = p == path::engine_block_buffered ? "stdout=full" : "stdout=line";
    const std::string traces = p == path::raw_traced               ? "traces=1"
                               : p == path::raw_traced_two_threads ? "traces=2"
                                                                   : "traces=0";
    const std::string sender_traces = p == path::raw ? "traces=0" : "traces=1";
    side receiver = engine ? start_side("level-1 server", {"server", "version=1", "loss=0", "marker=1", out})
                           : start_side("raw receiver", {"raw-receiver", "marker=1", traces});
    expect(receiver, "ready", 10000);
    side sender = engine ? start_side("level-1 client", {"client", "version=1", "loss=0", sz, n, "markers=1", out})
                         : start_side("raw sender", {"raw-sender", sz, n, "markers=1", sender_traces});
    expect(sender, "done", kSideTimeoutMs);
    expect(receiver, "done", kSideTimeoutMs);
    flow_result r;
    r.drops = static_cast<double>(path_drops());
    stop(sender);
    stop(receiver);
    r.sent = num(sender, "sent");
    r.delivered = num(receiver, "delivered");
    if (r.delivered <= 0) die("nothing was delivered on the " + std::string(engine ? "level-1" : "raw") + " path");
    r.sender_cpu_us = num(sender, "cpu_ns") / 1000.0;
    r.receiver_cpu_us = num(receiver, "cpu_ns") / 1000.0;
    r.sender_mallocs = num(sender, "mallocs");
    r.receiver_mallocs = num(receiver, "mallocs");
    return r;
}

struct level1_result {
    int size = 0;
    std::vector<flow_result> engine, raw;  // one per repetition, run in turn
    // The raw pair printing the level-1 path's trace lines, one write each:
    // the floor set by the output the programs must print.
    std::vector<flow_result> traced;
    // The engine once more with its standard output block-buffered, as an
    // analysis: what the one write per trace line costs. Not the system's figure.
    std::vector<flow_result> buffered;
    // The traced raw receiver split over two threads as the engine's is (a
    // hand-over through a queue, both threads printing on the one stream):
    // analysis only.
    std::vector<flow_result> two_threads;
    std::vector<double> ratios;         // engine / raw, per repetition
    std::vector<double> traced_ratios;  // engine / traced raw, per repetition
};

level1_result measure_level1(const plan& pl, int size) {
    level1_result out;
    out.size = size;
    for (int i = 0; i < pl.repeat; ++i) {
        out.engine.push_back(run_flow(path::engine, size, pl.level1_messages));
        out.raw.push_back(run_flow(path::raw, size, pl.level1_messages));
        out.traced.push_back(run_flow(path::raw_traced, size, pl.level1_messages));
        out.ratios.push_back(out.engine.back().cost_us() / out.raw.back().cost_us());
        out.traced_ratios.push_back(out.engine.back().cost_us() / out.traced.back().cost_us());
        if (pl.analysis) {
            out.buffered.push_back(run_flow(path::engine_block_buffered, size, pl.level1_messages));
            out.two_threads.push_back(run_flow(path::raw_traced_two_threads, size, pl.level1_messages));
        }
    }
    return out;
}

// ---- 4. Memory ---------------------------------------------------------------------------

struct memory_result {
    double server_first = 0, server_last = 0, client_first = 0, client_last = 0;
    double client_rounds = 0, server_mallocs = 0, server_delivered = 0;
};

memory_result measure_memory(const plan& pl) {
    const std::string rss = "rss=" + std::to_string(pl.memory_first) + "," + std::to_string(pl.memory_messages);
    const std::string n = "count=" + std::to_string(pl.memory_messages);
    side server = start_side("memory server", {"server", "version=2", "loss=10", "timeout=1000", n, rss});
    expect(server, "ready", 10000);
    side client = start_side("memory client", {"client", "version=2", "loss=10", "timeout=1000", "size=16", n, rss});
    expect(client, "done", kSideTimeoutMs);
    expect(server, "done", 10000);
    stop(client);
    stop(server);
    const std::string first = "rss_" + std::to_string(pl.memory_first);
    const std::string last = "rss_" + std::to_string(pl.memory_messages);
    memory_result r;
    r.server_first = num(server, first);
    r.server_last = num(server, last);
    r.client_first = num(client, first);
    r.client_last = num(client, last);
    r.client_rounds = num(client, "rounds");
    r.server_mallocs = num(server, "mallocs");
    r.server_delivered = num(server, "delivered");
    return r;
}

// ---- The machine ----------------------------------------------------------------------------

std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) {
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) return line.substr(line.find_first_not_of(" \t", colon + 1));
        }
    return "unknown CPU";
}

std::string side_binary_path() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) die("cannot find this program's own path");
    self[n] = '\0';
    std::string dir(self);
    dir.erase(dir.rfind('/') + 1);
    return dir + "kiv_bench_side";
}

// ---- The table ---------------------------------------------------------------------------
// Each part prints its rows and returns its figure for the last line: the
// largest value over its cases.

// "10ms", "2ms", "500us": a period as the summary's keys name it.
std::string period_name(int period_us) {
    return period_us % 1000 == 0 ? std::to_string(period_us / 1000) + "ms" : std::to_string(period_us) + "us";
}

struct rounds_summary {
    double ratio_10ms = 0;  // the engine's wall/(n x T) at 10 ms, median run
    std::vector<std::pair<int, double>> over_raw_ms;  // per period: engine beyond T minus raw's, median, in ms
};

// "LABEL beyond T minus raw UDP's: D ms (runs LO to HI)", D from the median run m.
void print_over_raw(const char* label, const std::vector<double>& diffs, std::size_t m) {
    const run_range runs = range_of(diffs);
    std::printf("   %s beyond T minus raw UDP's: %.3f ms (runs %.3f to %.3f)\n", label, diffs[m] / 1000.0,
                runs.lo / 1000.0, runs.hi / 1000.0);
}

void print_span(const char* label, const span& r, bool with_peer, const char* peer) {
    std::printf("   %-38s %12.4f %11.1f us %11.1f us", label, r.ratio, r.beyond_us, r.cpu_us);
    if (with_peer) std::printf(" client, %.1f us %s", r.peer_cpu_us, peer);
    std::printf("\n");
}

rounds_summary print_rounds(const plan& pl) {
    rounds_summary out;
    std::vector<round_result> results;
    for (int period : pl.round_periods_us) results.push_back(measure_rounds(pl, period));
    std::printf("1. Round overhead: level 2, loss 0, %d run%s of the engine and of raw UDP at each timeout, in turn\n"
                "   (median run shown)\n",
                pl.round_repeat, pl.round_repeat > 1 ? "s" : "");
    std::printf("   %-38s %12s %14s %14s\n", "", "wall/(n x T)", "beyond T", "CPU time");
    for (const round_result& rr : results) {
        const std::size_t m = median_index(rr.diffs);
        std::printf("   timeout %g ms, %d messages (%.0f wait rounds)\n", rr.period_us / 1000.0, rr.messages, rr.rounds);
        print_span("level 2, per round", rr.engine[m], true, "server");
        print_span("reference: the bare sleep", rr.sleep, false, "");
        print_span("reference: thread, sleep, cancel, join", rr.bare, false, "");
        print_span("reference: raw UDP stop-and-wait", rr.raw[m], true, "server");
        print_over_raw("level 2", rr.diffs, m);
        if (!rr.silent_diffs.empty()) {
            const std::size_t ms = median_index(rr.silent_diffs);
            print_span("silent round, level 2", rr.silent_engine[ms], false, "");
            print_span("silent round, raw UDP", rr.silent_raw[ms], false, "");
            print_over_raw("silent: level 2", rr.silent_diffs, ms);
        }
        if (rr.period_us == 10000) out.ratio_10ms = rr.engine[m].ratio;
        out.over_raw_ms.emplace_back(rr.period_us, rr.diffs[m] / 1000.0);
    }
    std::printf("   %-38s %12.4f %11.1f us\n", "floor", 1.0, 0.0);
    std::printf("   beyond T: wall time per round beyond the timeout; a silent round gets no answer, its\n"
                "   waiter is cancelled while it waits (the server loses every acknowledgement)\n\n");
    return out;
}

double print_idle(const plan& pl) {
    const std::vector<idle_result> idle = measure_idle(pl);
    std::printf("2. Idle cost: CPU time / wall time (floor 0)\n");
    double worst = 0;
    for (const idle_result& r : idle) {
        std::printf("   %-36s %6.2f s %9.0f us CPU %9.4f %%\n", r.what.c_str(), r.wall_s, r.cpu_us, r.pct);
        worst = std::max(worst, r.pct);
    }
    std::printf("\n");
    return worst;
}

struct level1_summary {
    double vs_raw = 0, vs_traced = 0;  // the largest median over the sizes
};

// "SIZE B  level 1 / WHAT: R (runs LO to HI); sender S, receiver R": the
// median ratio over the runs, then each side's ratio in the median run
// (engine e against its reference ref).
void print_level1_ratio(int size, const char* what, const std::vector<double>& ratios, const flow_result& e,
                        const flow_result& ref) {
    const run_range runs = range_of(ratios);
    std::printf("   %4d B  level 1 / %s: %.2f (runs %.2f to %.2f); sender %.2f, receiver %.2f\n", size, what,
                median(ratios), runs.lo, runs.hi, (e.sender_cpu_us / e.sent) / (ref.sender_cpu_us / ref.sent),
                (e.receiver_cpu_us / e.delivered) / (ref.receiver_cpu_us / ref.delivered));
}

level1_summary print_level1(const plan& pl) {
    std::vector<level1_result> l1;
    for (int size : {16, 1000}) l1.push_back(measure_level1(pl, size));
    std::printf("3. Level 1 against raw UDP: loss 0, %ld messages, %d run%s of each path, in turn (median run shown)\n",
                pl.level1_messages, pl.repeat, pl.repeat > 1 ? "s" : "");
    std::printf("   %-7s %-8s %8s %9s %8s %11s %11s %12s %8s\n", "size", "path", "sent", "delivered", "k.drops",
                "send/sent", "recv/deliv", "both/deliv", "mallocs");
    level1_summary out;
    for (const level1_result& r : l1) {
        const std::size_t m = median_index(r.ratios);
        const std::size_t mt = median_index(r.traced_ratios);
        const flow_result* rows[5] = {&r.engine[m], &r.raw[m], &r.traced[mt],
                                      r.buffered.empty() ? nullptr : &r.buffered[m],
                                      r.two_threads.empty() ? nullptr : &r.two_threads[m]};
        const char* names[5] = {"level 1", "raw UDP", "+traces", "(block)", "(2 thr)"};
        for (int k = 0; k < 5; ++k) {
            if (rows[k] == nullptr) continue;
            const flow_result& f = *rows[k];
            char mallocs[32] = "-";
            if (k == 0 || k == 3) std::snprintf(mallocs, sizeof mallocs, "%.2f", f.receiver_mallocs / f.delivered);
            std::printf("   %4d B  %-8s %8.0f %9.0f %8.0f %8.2f us %8.2f us %9.2f us %8s\n", r.size, names[k], f.sent,
                        f.delivered, f.drops, f.sender_cpu_us / f.sent, f.receiver_cpu_us / f.delivered, f.cost_us(),
                        mallocs);
        }
        print_level1_ratio(r.size, "raw", r.ratios, r.engine[m], r.raw[m]);
        print_level1_ratio(r.size, "raw with traces", r.traced_ratios, r.engine[mt], r.traced[mt]);
        if (!r.two_threads.empty()) {
            std::vector<double> two;
            for (std::size_t i = 0; i < r.two_threads.size(); ++i)
                two.push_back(r.engine[i].cost_us() / r.two_threads[i].cost_us());
            const run_range runs = range_of(two);
            std::printf("   %4d B  level 1 / (2 thr): %.2f (runs %.2f to %.2f)\n", r.size, median(two), runs.lo,
                        runs.hi);
        }
        out.vs_raw = std::max(out.vs_raw, median(r.ratios));
        out.vs_traced = std::max(out.vs_traced, median(r.traced_ratios));
    }
    std::printf("   CPU time per message; k.drops: datagrams the kernel dropped (full receive buffer);\n"
                "   +traces: the raw pair writing the level-1 path's trace lines (2 per message sent, 7 per\n"
                "   message received), one write each, as the programs' line-buffered output does;\n"
                "   mallocs: allocations by the engine's code per delivered message, server side\n");
    if (pl.analysis)
        std::printf("   (block): level 1 again with standard output block-buffered instead of one write per\n"
                    "   trace line, as an analysis only: the traces' share of the cost;\n"
                    "   (2 thr): +traces with the receiver split as the engine's is, a receiving thread handing\n"
                    "   each message to an application thread through a queue, both printing their lines on\n"
                    "   the one line-buffered standard output (analysis only)\n");
    std::printf("\n");
    return out;
}

double print_memory(const plan& pl) {
    const memory_result mr = measure_memory(pl);
    std::printf("4. Memory: level 2, timeout 1 ms, loss 10 %%, %ld messages (%.0f wait rounds)\n", pl.memory_messages,
                mr.client_rounds);
    const double server_growth = mr.server_last - mr.server_first;
    const double client_growth = mr.client_last - mr.client_first;
    std::printf("   %-8s %15s %15s %10s\n", "side", ("RSS at " + std::to_string(pl.memory_first)).c_str(),
                ("RSS at " + std::to_string(pl.memory_messages)).c_str(), "growth");
    std::printf("   %-8s %11.0f KiB %11.0f KiB %6.0f KiB\n", "server", mr.server_first, mr.server_last, server_growth);
    std::printf("   %-8s %11.0f KiB %11.0f KiB %6.0f KiB\n", "client", mr.client_first, mr.client_last, client_growth);
    std::printf("   floor 0; allocations by the engine's code per delivered message, server side: %.2f\n\n",
                mr.server_mallocs / mr.server_delivered);
    return std::max(server_growth, client_growth);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    plan pl;
    bool quick = false;
    std::string only = "1234";
    CLI::App app{"", "kiv_bench"};
    app.footer("\nThe KIV-TCP benchmark: each figure beside its reference, in one run. Its sides use the\n"
               "fixed UDP ports 13484 and 13485, which must be free: scripts/bench runs it in a network\n"
               "namespace of its own.");
    app.add_flag("--quick", quick, "a short smoke run; its figures are not the benchmark's");
    app.add_option("--repeat", pl.repeat, "runs of each level-1 path (default 5)")->check(CLI::Range(1, 1000));
    app.add_option("--only", only, "the parts to run, e.g. 13 for parts 1 and 3 (default 1234)")
        ->check([](const std::string& v) {
            return !v.empty() && v.find_first_not_of("1234") == std::string::npos ? std::string()
                                                                                  : std::string("digits 1 to 4");
        });
    app.add_flag("--analysis", pl.analysis, "level 1 once more with block-buffered traces, to show their share");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // A misuse: the message and the usage on standard error, exit 2.
        std::fprintf(stderr, "kiv_bench: %s\n%s", e.what(), app.help().c_str());
        return 2;
    }
    if (quick) {
        pl.round_seconds = 0.5;
        pl.round_repeat = 1;
        pl.idle_ms = 1000;
        pl.level1_messages = 20000;
        if (app.count("--repeat") == 0) pl.repeat = 1;
        pl.memory_messages = 2000;
        pl.memory_first = 200;
    }
    side_path = side_binary_path();
    if (access(side_path.c_str(), X_OK) != 0) die(side_path + " is missing");
    signal(SIGPIPE, SIG_IGN);

    utsname u{};
    uname(&u);
    std::printf("KIV-TCP benchmark: loopback, debug 0, traces to /dev/null, each side a process of its own\n");
    std::printf("machine: %ld cores, %s, %s %s\n\n", sysconf(_SC_NPROCESSORS_ONLN), cpu_model().c_str(), u.sysname,
                u.release);

    const auto wanted = [&](char part) { return only.find(part) != std::string::npos; };
    rounds_summary rounds;
    level1_summary level1;
    double idle = 0, memory = 0;
    if (wanted('1')) rounds = print_rounds(pl);
    if (wanted('2')) idle = print_idle(pl);
    if (wanted('3')) level1 = print_level1(pl);
    if (wanted('4')) memory = print_memory(pl);
    // The summary only for a whole run: a partial one would read as a result.
    if (wanted('1') && wanted('2') && wanted('3') && wanted('4')) {
        std::printf("overhead_ratio=%.4f idle_cpu_pct=%.4f level1_cost_vs_raw=%.2f rss_growth_kib=%.0f",
                    rounds.ratio_10ms, idle, level1.vs_raw, memory);
        for (const auto& [period, ms] : rounds.over_raw_ms)
            std::printf(" round_over_raw_%s_ms=%.3f", period_name(period).c_str(), ms);
        std::printf(" level1_vs_traced_raw=%.2f\n", level1.vs_traced);
    }
    return 0;
}
