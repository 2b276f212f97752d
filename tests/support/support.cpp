// Test helpers; see support.h.
#include "support/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace kivtest {

namespace {

// Backs the tests with capture of standard output, hand-built datagrams on loopback sockets, and
// child processes whose output goes to temporary files. Capture keeps its state in two globals, so
// one capture runs at a time: capture_start, then reads, then capture_stop. Errors passed to fail
// end the whole test process, while timeouts come back as false, -1 or an empty optional for the
// test to judge. The waiting functions poll against a steady clock, so a change of the wall clock
// neither stretches nor cuts them.
int saved_stdout = -1;
std::string capture_path;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "test support: %s: %s\n", what.c_str(), std::strerror(errno));
    std::abort();
}

// mkstemp creates the file, and it stays after the close; the later opens rely on that, as they
// pass no O_CREAT. A TMPDIR too long for the 256 bytes cuts off the trailing XXXXXX, so mkstemp
// refuses the name and fail aborts.
std::string temp_path(const char* stem) {
    char tmpl[256];
    std::snprintf(tmpl, sizeof tmpl, "%s/kivtest-%s-XXXXXX", std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp", stem);
    const int fd = mkstemp(tmpl);
    if (fd < 0) fail("mkstemp");
    close(fd);
    return tmpl;
}

}  // namespace

void capture_start() {
    std::fflush(stdout);
    capture_path = temp_path("stdout");
    const int fd = open(capture_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) fail("open capture");
    saved_stdout = dup(1);
    dup2(fd, 1);
    close(fd);
}

std::string captured() {
    std::fflush(stdout);
    return read_file(capture_path);
}

void capture_stop() {
    // Without an open capture there is nothing to undo, so a second stop has no effect. Otherwise
    // the flush must come before fd 1 is put back, or the last buffered text would miss the file.
    if (saved_stdout < 0) return;
    std::fflush(stdout);
    dup2(saved_stdout, 1);
    close(saved_stdout);
    saved_stdout = -1;
    // The test framework reported its failures into the capture too: show
    // them, with the traces around them, when the test failed.
    if (::testing::Test::HasFailure()) {
        const std::string text = read_file(capture_path);
        std::fprintf(stderr, "---- captured standard output ----\n%s\n---- end ----\n", text.c_str());
    }
    unlink(capture_path.c_str());
}

int count_of(std::string_view hay, std::string_view needle) {
    int n = 0;
    // Matches do not overlap, because the search resumes behind the last hit: "aaa" holds "aa"
    // once. The needle must not be empty, as the position would then stand still and the loop
    // would not end.
    for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
}

bool wait_for_output(std::string_view needle, int count, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (count_of(captured(), needle) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return count_of(captured(), needle) >= count;
}

kiv_tcp_header header(uint16_t source_port, uint16_t dest_port, uint32_t seq, uint32_t ack_num, uint8_t syn,
                      uint8_t ack, uint8_t fin) {
    return kiv_tcp_header{source_port, dest_port, seq, ack_num, syn, ack, fin};
}

std::vector<uint8_t> datagram(const kiv_tcp_header& h, std::string_view payload) {
    std::vector<uint8_t> bytes(KIV_TCP_HEADER_SIZE + payload.size());
    encode_kiv_tcp_header(h, bytes.data());
    if (!payload.empty()) std::memcpy(bytes.data() + KIV_TCP_HEADER_SIZE, payload.data(), payload.size());
    return bytes;
}

raw_peer open_peer(uint16_t own_udp_port, uint16_t peer_udp_port) {
    raw_peer p;
    p.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (p.fd < 0) fail("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(own_udp_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(p.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind raw peer");
    p.peer_udp_port = peer_udp_port;
    return p;
}

void close_peer(raw_peer& p) {
    if (p.fd >= 0) close(p.fd);
    p.fd = -1;
}

void send_raw(const raw_peer& p, const std::vector<uint8_t>& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(p.peer_udp_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sendto(p.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) fail("sendto");
}

void send_pdu(const raw_peer& p, const kiv_tcp_header& h, std::string_view payload) { send_raw(p, datagram(h, payload)); }

std::optional<std::vector<uint8_t>> recv_raw(const raw_peer& p, int timeout_ms) {
    pollfd pf{p.fd, POLLIN, 0};
    if (poll(&pf, 1, timeout_ms) <= 0) return std::nullopt;
    // An IPv4 UDP payload is at most 65507 bytes, so 70000 takes a datagram whole. An empty
    // datagram comes back as an empty vector, distinct from the nullopt of a timeout.
    std::vector<uint8_t> buf(70000);
    const ssize_t n = recv(p.fd, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

std::optional<kiv_tcp_header> recv_pdu(const raw_peer& p, int timeout_ms, std::string* payload) {
    auto bytes = recv_raw(p, timeout_ms);
    if (!bytes || bytes->size() < static_cast<std::size_t>(KIV_TCP_HEADER_SIZE)) return std::nullopt;
    if (payload != nullptr) payload->assign(bytes->begin() + KIV_TCP_HEADER_SIZE, bytes->end());
    return decode_kiv_tcp_header(bytes->data());
}

std::vector<kiv_tcp_header> drain_pdus(const raw_peer& p, int ms) {
    std::vector<kiv_tcp_header> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        // Leaving at 0 also keeps a negative timeout from poll, which would wait without end. A
        // datagram too short to decode is skipped, and the loop goes on for the time left.
        if (left <= 0) break;
        auto h = recv_pdu(p, static_cast<int>(left));
        if (h) out.push_back(*h);
    }
    return out;
}

std::vector<bool> drop_pattern(int count, uint16_t rate) {
    // An unseeded process draws the sequence of seed 1.
    random_data state{};
    // The size of this area selects the generator: 128 bytes is what glibc's own random() starts
    // with, so both give the same sequence for seed 1. The random_data must be zeroed before
    // initstate_r.
    char state_buf[128];
    initstate_r(1, state_buf, sizeof state_buf, &state);
    srandom_r(1, &state);
    const int32_t threshold = loss_threshold(rate);
    std::vector<bool> dropped;
    for (int i = 0; i < count; ++i) {
        int32_t r = 0;
        random_r(&state, &r);
        // A draw equal to the threshold counts as dropped. At rate 100 the threshold is
        // 2147483647, the largest draw, so every datagram is lost.
        dropped.push_back(!(r > threshold));
    }
    return dropped;
}

std::vector<side_record> side_records(const std::string& path, const std::string& tag) {
    std::vector<side_record> out;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        side_record r;
        int given_up = 0;
        // For tag SENT, the line "SENT 3 5 0 6162636465" gives index 3, size 5 and the hex text.
        // Other tags, and lines that lack one of the four leading fields, are passed over.
        if (!(f >> r.tag >> r.index >> r.size >> given_up) || r.tag != tag) continue;
        r.given_up = given_up != 0;
        f >> r.hex;  // absent for an empty message
        out.push_back(r);
    }
    return out;
}

std::string to_hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

child spawn(const std::vector<std::string>& argv, const std::string& input, bool keep_stdin_open) {
    child c;
    c.out_path = temp_path("out");
    c.err_path = temp_path("err");
    int in[2];
    // Close-on-exec shuts both pipe ends in the child at execv, while the copy dup2 makes on fd 0
    // stays open. If the child kept the write end, it would not see the end of its own input.
    if (pipe2(in, O_CLOEXEC) != 0) fail("pipe");
    std::fflush(nullptr);
    c.pid = fork();
    if (c.pid < 0) fail("fork");
    if (c.pid == 0) {
        signal(SIGPIPE, SIG_DFL);  // every program starts as a shell would start it
        const int out = open(c.out_path.c_str(), O_WRONLY | O_TRUNC);
        const int err = open(c.err_path.c_str(), O_WRONLY | O_TRUNC);
        dup2(in[0], 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    c.stdin_fd = in[1];
    // Writing to a child that has ended must give an error, not kill the test process. The setting
    // is process-wide and an ignored signal stays ignored across execv, hence the reset to SIG_DFL
    // in the child.
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) write_stdin(c, input);
    if (!keep_stdin_open) close_stdin(c);
    return c;
}

void write_stdin(child& c, const std::string& text) {
    std::size_t done = 0;
    while (c.stdin_fd >= 0 && done < text.size()) {
        const ssize_t n = write(c.stdin_fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

void close_stdin(child& c) {
    if (c.stdin_fd >= 0) close(c.stdin_fd);
    c.stdin_fd = -1;
}

int wait_exit(child& c, int ms) {
    if (c.pid < 0) return -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(c.pid, &status, WNOHANG);
        if (r == c.pid) {
            c.pid = -1;
            close_stdin(c);
            // The offset tells a death by signal from a normal exit: SIGKILL, number 9, gives 137.
            // With pid already at -1, a later kill_child cannot hit a process that has taken over
            // the number.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void kill_child(child& c) {
    close_stdin(c);
    if (c.pid < 0) return;
    kill(c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
    c.pid = -1;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool wait_for_file_text(const std::string& path, std::string_view needle, int count, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (count_of(read_file(path), needle) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return count_of(read_file(path), needle) >= count;
}

}  // namespace kivtest
