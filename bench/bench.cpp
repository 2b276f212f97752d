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
//   1. Round overhead: level 2, loss 0, timeout 10 ms, 300 messages: the
//      client's wall time over (wait rounds x timeout), floor 1; the CPU time
//      per round on each side.
//   2. Idle cost: a server waiting in kiv_tcp_accept, a server waiting in
//      kiv_tcp_recv, a client in one 5-second round: CPU time over wall time.
//   3. Level 1 against raw UDP: 100,000 messages of 16 and of 1000 bytes; the
//      CPU time of both sides per delivered message, against a plain
//      sendto/recvfrom pair moving the same datagrams between the same ports,
//      and the datagrams the kernel dropped on each path.
//   4. Memory: 10,000 messages at level 2, timeout 1 ms, loss 10 %: the growth
//      of each side's resident memory between message 1,000 and 10,000.
//
// The last line sums the run up, each figure the largest over its cases:
//   overhead_ratio=R idle_cpu_pct=P level1_cost_vs_raw=C rss_growth_kib=K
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
    int rounds_messages = 300;
    int round_timeout_us = 10000;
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

// ---- 1. Round overhead --------------------------------------------------------------

struct round_result {
    double rounds = 0, ratio = 0, overhead_us = 0, client_cpu_us = 0, server_cpu_us = 0;
    // The references: the bare sleep, and the bare shape of a round
    // (thread started, sleep, cancel, reap), the same number of times.
    double sleep_ratio = 0, sleep_overhead_us = 0, sleep_cpu_us = 0;
    double bare_ratio = 0, bare_overhead_us = 0, bare_cpu_us = 0;
    double peer_ratio = 0, peer_overhead_us = 0, peer_cpu_us = 0, echo_cpu_us = 0;
};

round_result measure_rounds(const plan& pl) {
    const std::string t = "timeout=" + std::to_string(pl.round_timeout_us);
    const std::string n_msgs = "count=" + std::to_string(pl.rounds_messages);
    side bare = start_side("bare rounds", {"bare-rounds", t, n_msgs});
    expect(bare, "done", kSideTimeoutMs);
    stop(bare);
    side echo = start_side("raw echo", {"raw-receiver", "echo=1", n_msgs});
    expect(echo, "ready", 10000);
    side peer = start_side("raw stop-and-wait rounds", {"bare-rounds", t, n_msgs, "peer=1", "size=16"});
    expect(peer, "done", kSideTimeoutMs);
    expect(echo, "done", 10000);
    stop(peer);
    stop(echo);
    side server = start_side("level-2 server", {"server", "version=2", "loss=0", t,
                                                "count=" + std::to_string(pl.rounds_messages)});
    expect(server, "ready", 10000);
    side client = start_side("level-2 client", {"client", "version=2", "loss=0", t, "size=16",
                                                "count=" + std::to_string(pl.rounds_messages)});
    expect(client, "done", kSideTimeoutMs);
    expect(server, "done", 10000);
    stop(client);
    stop(server);
    round_result r;
    r.rounds = num(client, "rounds");
    const double period_ns = pl.round_timeout_us * 1000.0;
    r.ratio = num(client, "wall_ns") / (r.rounds * period_ns);
    r.overhead_us = (num(client, "wall_ns") - r.rounds * period_ns) / r.rounds / 1000.0;
    r.client_cpu_us = num(client, "cpu_ns") / r.rounds / 1000.0;
    r.server_cpu_us = num(server, "cpu_ns") / r.rounds / 1000.0;
    const double n = pl.rounds_messages;
    r.sleep_ratio = num(bare, "sleep_wall_ns") / (n * period_ns);
    r.sleep_overhead_us = (num(bare, "sleep_wall_ns") - n * period_ns) / n / 1000.0;
    r.sleep_cpu_us = num(bare, "sleep_cpu_ns") / n / 1000.0;
    r.bare_ratio = num(bare, "round_wall_ns") / (n * period_ns);
    r.bare_overhead_us = (num(bare, "round_wall_ns") - n * period_ns) / n / 1000.0;
    r.bare_cpu_us = num(bare, "round_cpu_ns") / n / 1000.0;
    r.peer_ratio = num(peer, "peer_round_wall_ns") / (n * period_ns);
    r.peer_overhead_us = (num(peer, "peer_round_wall_ns") - n * period_ns) / n / 1000.0;
    r.peer_cpu_us = num(peer, "peer_round_cpu_ns") / n / 1000.0;
    r.echo_cpu_us = num(echo, "cpu_ns") / n / 1000.0;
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

enum class path { engine, engine_block_buffered, raw };

flow_result run_flow(path p, int size, long count) {
    const std::string n = "count=" + std::to_string(count);
    const std::string sz = "size=" + std::to_string(size);
    const bool engine = p != path::raw;
    const std::string out = p == path::engine_block_buffered ? "stdout=full" : "stdout=line";
    side receiver = engine ? start_side("level-1 server", {"server", "version=1", "loss=0", "marker=1", out})
                           : start_side("raw receiver", {"raw-receiver", "marker=1"});
    expect(receiver, "ready", 10000);
    side sender = engine ? start_side("level-1 client", {"client", "version=1", "loss=0", sz, n, "markers=1", out})
                         : start_side("raw sender", {"raw-sender", sz, n, "markers=1"});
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
    // The engine once more with its standard output block-buffered, as an
    // analysis: what the one write per trace line costs. Not the system's figure.
    std::vector<flow_result> buffered;
    std::vector<double> ratios;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The repetition whose ratio is the median one.
std::size_t median_index(const std::vector<double>& ratios) {
    std::vector<std::size_t> idx(ratios.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return ratios[a] < ratios[b]; });
    return idx[idx.size() / 2];
}

level1_result measure_level1(const plan& pl, int size) {
    level1_result out;
    out.size = size;
    for (int i = 0; i < pl.repeat; ++i) {
        out.engine.push_back(run_flow(path::engine, size, pl.level1_messages));
        out.raw.push_back(run_flow(path::raw, size, pl.level1_messages));
        out.ratios.push_back(out.engine.back().cost_us() / out.raw.back().cost_us());
        if (pl.analysis) out.buffered.push_back(run_flow(path::engine_block_buffered, size, pl.level1_messages));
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

double print_rounds(const plan& pl) {
    const round_result rr = measure_rounds(pl);
    std::printf("1. Round overhead: level 2, loss 0, timeout %d ms, %d messages (%.0f wait rounds)\n",
                pl.round_timeout_us / 1000, pl.rounds_messages, rr.rounds);
    std::printf("   %-38s %12s %14s %14s\n", "", "wall/(n x T)", "beyond T", "CPU time");
    std::printf("   %-38s %12.4f %11.1f us %11.1f us client, %.1f us server\n", "level 2, per round", rr.ratio,
                rr.overhead_us, rr.client_cpu_us, rr.server_cpu_us);
    std::printf("   %-38s %12.4f %11.1f us %11.1f us\n", "reference: the bare sleep", rr.sleep_ratio,
                rr.sleep_overhead_us, rr.sleep_cpu_us);
    std::printf("   %-38s %12.4f %11.1f us %11.1f us\n", "reference: thread, sleep, cancel, join", rr.bare_ratio,
                rr.bare_overhead_us, rr.bare_cpu_us);
    std::printf("   %-38s %12.4f %11.1f us %11.1f us client, %.1f us server\n", "reference: raw UDP stop-and-wait",
                rr.peer_ratio, rr.peer_overhead_us, rr.peer_cpu_us, rr.echo_cpu_us);
    std::printf("   %-38s %12.4f %11.1f us\n\n", "floor", 1.0, 0.0);
    return rr.ratio;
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

double print_level1(const plan& pl) {
    std::vector<level1_result> l1;
    for (int size : {16, 1000}) l1.push_back(measure_level1(pl, size));
    std::printf("3. Level 1 against raw UDP: loss 0, %ld messages, %d run%s of each path, in turn (median run shown)\n",
                pl.level1_messages, pl.repeat, pl.repeat > 1 ? "s" : "");
    std::printf("   %-7s %-8s %8s %9s %8s %11s %11s %12s %8s\n", "size", "path", "sent", "delivered", "k.drops",
                "send/sent", "recv/deliv", "both/deliv", "mallocs");
    double worst = 0;
    for (const level1_result& r : l1) {
        const std::size_t m = median_index(r.ratios);
        const flow_result* rows[3] = {&r.engine[m], &r.raw[m], r.buffered.empty() ? nullptr : &r.buffered[m]};
        const char* names[3] = {"level 1", "raw UDP", "(block)"};
        for (int k = 0; k < 3; ++k) {
            if (rows[k] == nullptr) continue;
            const flow_result& f = *rows[k];
            char mallocs[32] = "-";
            if (k != 1) std::snprintf(mallocs, sizeof mallocs, "%.2f", f.receiver_mallocs / f.delivered);
            std::printf("   %4d B  %-8s %8.0f %9.0f %8.0f %8.2f us %8.2f us %9.2f us %8s\n", r.size, names[k], f.sent,
                        f.delivered, f.drops, f.sender_cpu_us / f.sent, f.receiver_cpu_us / f.delivered, f.cost_us(),
                        mallocs);
        }
        const double lo = *std::min_element(r.ratios.begin(), r.ratios.end());
        const double hi = *std::max_element(r.ratios.begin(), r.ratios.end());
        const flow_result& e = r.engine[m];
        const flow_result& w = r.raw[m];
        std::printf("   %4d B  level 1 / raw: %.2f (runs %.2f to %.2f); sender %.2f, receiver %.2f\n", r.size,
                    median(r.ratios), lo, hi, (e.sender_cpu_us / e.sent) / (w.sender_cpu_us / w.sent),
                    (e.receiver_cpu_us / e.delivered) / (w.receiver_cpu_us / w.delivered));
        worst = std::max(worst, median(r.ratios));
    }
    std::printf("   CPU time per message; k.drops: datagrams the kernel dropped (full receive buffer);\n"
                "   mallocs: allocations by the engine's code per delivered message, server side\n");
    if (pl.analysis)
        std::printf("   (block): level 1 again with standard output block-buffered instead of one write per\n"
                    "   trace line, as an analysis only: the traces' share of the cost\n");
    std::printf("\n");
    return worst;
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
    std::string only = "1234";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            // A short smoke run; its figures are not the benchmark's.
            pl.rounds_messages = 50;
            pl.idle_ms = 1000;
            pl.level1_messages = 20000;
            pl.repeat = 1;
            pl.memory_messages = 2000;
            pl.memory_first = 200;
        } else if (a == "--repeat" && i + 1 < argc) {
            pl.repeat = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--analysis") {
            pl.analysis = true;
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--repeat N] [--only PARTS (e.g. 13)] [--analysis]\n", argv[0]);
            return 2;
        }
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
    double figures[4] = {0, 0, 0, 0};
    if (wanted('1')) figures[0] = print_rounds(pl);
    if (wanted('2')) figures[1] = print_idle(pl);
    if (wanted('3')) figures[2] = print_level1(pl);
    if (wanted('4')) figures[3] = print_memory(pl);
    // The summary only for a whole run: a partial one would read as a result.
    if (wanted('1') && wanted('2') && wanted('3') && wanted('4'))
        std::printf("overhead_ratio=%.4f idle_cpu_pct=%.4f level1_cost_vs_raw=%.2f rss_growth_kib=%.0f\n", figures[0],
                    figures[1], figures[2], figures[3]);
    return 0;
}
