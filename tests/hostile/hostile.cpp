// Helpers of the hostile-traffic and fault tests; see hostile.h.
#include "hostile/hostile.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace hostile {

using namespace kivtest;

// A failure is recorded as a non-fatal test failure and comes back as fd -1, so the test runs on
// and the caller has to look at fd before using the peer. On success the caller owns the
// descriptor and closes it.
raw_peer open_from(const char* ip, uint16_t port, uint16_t to_port) {
    raw_peer p;
    p.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (p.fd < 0) {
        ADD_FAILURE() << "socket: " << std::strerror(errno);
        return p;
    }
    const int big = 1 << 20;
    // Only a request: Linux caps the size at its own limit, so nothing may rely on the full 1 MiB.
    setsockopt(p.fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (bind(p.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ADD_FAILURE() << "bind " << ip << ":" << port << ": " << std::strerror(errno);
        close(p.fd);
        p.fd = -1;
    }
    p.peer_udp_port = to_port;
    return p;
}

udp_queue udp_socket_queue(uint16_t port) {
    std::ifstream f("/proc/net/udp");
    std::string line;
    std::getline(f, line);  // column names
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::vector<std::string> col;
        for (std::string c; in >> c;) col.push_back(c);
        if (col.size() < 13 || col[1] != wanted) continue;
        udp_queue q;
        // Column 4 is the send and receive queue sizes in hex, joined by a colon:
        // 00000000:00000300 gives 768 bytes queued. The drop counter, the last column, is decimal.
        const std::size_t colon = col[4].find(':');
        q.queued = std::strtol(col[4].c_str() + colon + 1, nullptr, 16);
        q.drops = std::strtol(col.back().c_str(), nullptr, 10);
        return q;
    }
    return {};
}

// A port without a socket reports -1, never 0, so the call then lasts the full ms and returns
// false.
bool wait_drained(uint16_t port, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (udp_socket_queue(port).queued == 0) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // One more look, for a queue that emptied during the last sleep.
    return udp_socket_queue(port).queued == 0;
}

namespace {

// The key must include its colon, as it is matched as a prefix of the line. The value keeps its
// leading tab and any unit, which atol and atoi skip or stop at. Empty when the process is gone or
// the line is absent, as VmRSS is for a zombie.
std::string status_field(pid_t pid, const char* key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind(key, 0) == 0) return line.substr(std::strlen(key));
    return {};
}

// The fields of /proc/<pid>/stat after the command name, from field 3 on.
std::vector<std::string> stat_fields(pid_t pid) {
    const std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> out;
    // The command name may itself hold spaces and parentheses, so only the last one ends it. Field
    // n of the file is then out[n - 3], the state being out[0].
    const std::size_t close_paren = s.rfind(')');
    if (close_paren == std::string::npos) return out;
    std::istringstream in(s.substr(close_paren + 1));
    for (std::string f; in >> f;) out.push_back(f);
    return out;
}

}  // namespace

long vm_rss_kib(pid_t pid) {
    const std::string v = status_field(pid, "VmRSS:");
    return v.empty() ? -1 : std::atol(v.c_str());
}

int thread_count(pid_t pid) {
    const std::string v = status_field(pid, "Threads:");
    return v.empty() ? -1 : std::atoi(v.c_str());
}

double cpu_seconds(pid_t pid) {
    const std::vector<std::string> f = stat_fields(pid);
    if (f.size() < 13) return -1;
    // Fields 14 and 15 of the file: utime and stime, in clock ticks.
    const double ticks = static_cast<double>(std::atoll(f[11].c_str()) + std::atoll(f[12].c_str()));
    // With 100 ticks per second, 200 user and 50 system ticks give 2.5.
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool alive(pid_t pid) {
    if (pid <= 0) return false;
    const std::vector<std::string> f = stat_fields(pid);
    // An exited child that has not been reaped still has its stat file, so the state letter
    // decides.
    return !f.empty() && f[0] != "Z" && f[0] != "X";
}

// The same generator state and length give the same datagram, so a fixed seed repeats a run. The
// length must not be negative.
bytes junk(std::mt19937& gen, int length) {
    std::uniform_int_distribution<int> byte(0, 255);
    bytes d(static_cast<std::size_t>(length));
    for (auto& b : d) b = static_cast<uint8_t>(byte(gen));
    if (!whole_header(d)) return d;
    static constexpr uint8_t kFlags[] = {0, 1, 2, 255};
    static constexpr uint16_t kPorts[] = {1234, 0, 4321};
    std::uniform_int_distribution<uint32_t> any32;
    std::uniform_int_distribution<int> pick(0, 3);
    auto number = [&] {
        static constexpr uint32_t kSpecial[] = {0, 1, 0xFFFFFFFFu};
        const int k = pick(gen);
        // Each special value comes up one time in four, and the fourth draw takes any 32-bit
        // number. The destination port below is chosen the same way.
        return k < 3 ? kSpecial[k] : any32(gen);
    };
    kiv_tcp_header h{};
    h.source_port = static_cast<uint16_t>(any32(gen));
    const int p = pick(gen);
    h.dest_port = p < 3 ? kPorts[p] : static_cast<uint16_t>(any32(gen));
    h.seq_num = number();
    h.ack_num = number();
    h.syn = kFlags[pick(gen)];
    h.ack = kFlags[pick(gen)];
    h.fin = kFlags[pick(gen)];
    set_header(d, h);
    return d;
}

bool whole_header(const bytes& d) { return d.size() >= static_cast<std::size_t>(KIV_TCP_HEADER_SIZE); }
// Neither this nor set_header checks the length: call whole_header first, as junk does.
kiv_tcp_header header_of(const bytes& d) { return decode_kiv_tcp_header(d.data()); }
void set_header(bytes& d, const kiv_tcp_header& h) { encode_kiv_tcp_header(h, d.data()); }

std::vector<std::string> lab_side(const char* side, int period_us, int loss, const std::string& out,
                                  const std::vector<std::string>& more) {
    std::vector<std::string> a = {KIV_LAB_SIDE_BIN, side, "--period", std::to_string(period_us) + "us", "--loss",
                                  std::to_string(loss), "--debug", "1", "--records", out};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// Only builds a name and creates nothing. The pid separates processes and the counter separates
// calls, so one stem can be used repeatedly.
std::string temp_file(const char* stem) {
    static int n = 0;
    return std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/kivtest-" + stem + "-" +
           std::to_string(getpid()) + "-" + std::to_string(++n);
}

// The __has_feature test is nested because a compiler without that macro could not parse the call
// in the same condition.
bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

long rss_growth_bound_kib() { return sanitized_build() ? 32 * 1024 : 1024; }

void Fixture::TearDown() {
    // Children go first, so that none is still writing when its files are unlinked. A test may
    // already have killed or awaited one, so kill_child has to accept a child that has ended.
    for (child& c : children) kill_child(c);
    for (raw_peer& p : peers) close_peer(p);
    for (const child& c : children) {
        unlink(c.out_path.c_str());
        unlink(c.err_path.c_str());
    }
    for (const std::string& f : files) unlink(f.c_str());
}

child& Fixture::start(const std::vector<std::string>& argv, const std::string& input, bool keep_stdin_open) {
    children.push_back(spawn(argv, input, keep_stdin_open));
    return children.back();
}

// The fixture's copy shares the caller's descriptor and TearDown closes it, so the caller should
// not close it as well.
raw_peer& Fixture::peer(raw_peer p) {
    peers.push_back(p);
    return peers.back();
}

void Fixture::expect_quiet_stderr(const child& c) {
    const std::string err = read_file(c.err_path);
    EXPECT_TRUE(err.empty()) << "standard error of " << c.pid << ":\n" << err.substr(0, 4000);
}

void Fixture::expect_peer_still_delivers(const child& server, const std::string& line) {
    const std::string rec = temp_file("client");
    // Registered before the client starts, so the file is removed even if an assertion below
    // returns early. Such a return leaves only this helper: the calling test goes on unless it
    // checks for a fatal failure.
    files.push_back(rec);
    child& client = start(lab_side("client", 20000, 0, rec), line + "\n");
    ASSERT_EQ(wait_exit(client, 30000), 0) << read_file(client.out_path).substr(0, 3000);
    // One occurrence is enough, so pass a line the server has not printed before, or an earlier
    // message would satisfy the wait.
    ASSERT_TRUE(wait_for_file_text(server.out_path, "[RIPAK] Message Recu : " + line + "\n", 1, 5000));
    expect_quiet_stderr(server);
    expect_quiet_stderr(client);
}

}  // namespace hostile
