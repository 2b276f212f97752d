// Fuzz target: one datagram of any length (0 to 70000 bytes).
//
// 1. The wire decoders: get_kiv_tcp_header and get_kiv_tcp_data must agree
//    with an independent little-endian reading of the bytes, refuse anything
//    shorter than the header, and get_full_stream must give the bytes back.
// 2. The receive path of the IP layer, for real: the process is set up in
//    CLIENT mode (UDP 127.0.0.1:13485); the datagram is sent from the peer's
//    port (13484) between a copy from a stranger's port and a sentinel, and
//    IP_recv must return exactly the datagram (cut to the capacity asked) or,
//    for a runt, skip it; the stranger's copy must never come out.
// 3. The send path: IP_send of the decoded PDU must put exactly the same bytes
//    on the wire.
// Any disagreement traps, so libFuzzer keeps the input.
//
// Parts 2 and 3 need the two fixed UDP ports; when they are taken (a server
// or client of this system runs on the host) only part 1 runs, with a warning.
// scripts/fuzz runs the targets in a private network namespace when it can.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/zovuri_core.h"
#include "fuzz_common.h"

namespace {

// ---- Failure report ------------------------------------------------------------
[[noreturn]] void fault(const char* what, std::size_t size) {
    std::fprintf(stderr, "fuzz_decode: %s (datagram of %zu bytes)\n", what, size);
    std::fflush(stderr);
    __builtin_trap();
}
#define CHECK(cond, what) \
    do {                  \
        if (!(cond)) fault(what, size); \
    } while (0)

// ---- The header read independently of the code under test -------------------------
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
kiv_tcp_header reference_header(const uint8_t* p) {
    return kiv_tcp_header{le16(p), le16(p + 2), le32(p + 4), le32(p + 8), p[12], p[13], p[14]};
}
bool same_header(const kiv_tcp_header& a, const kiv_tcp_header& b) {
    return a.source_port == b.source_port && a.dest_port == b.dest_port && a.seq_num == b.seq_num &&
           a.ack_num == b.ack_num && a.syn == b.syn && a.ack == b.ack && a.fin == b.fin;
}

// ---- The network part ------------------------------------------------------------
constexpr std::size_t kMaxUdp = 65507;  // the largest IPv4 UDP payload
constexpr kiv_tcp_header kSentinel{0xC0DE, 0xC0DE, 0xC0FFEE01u, 0xC0FFEE01u, 7, 7, 7};
constexpr kiv_tcp_header kStranger{0xC0DE, 0xC0DE, 0xC0FFEE02u, 0xC0FFEE02u, 7, 7, 7};

bool net_up = false;
int peer_fd = -1;      // 127.0.0.1:13484, the port of the peer process
int stranger_fd = -1;  // 127.0.0.1, any other port
// A copy of the generator of the lossy send (an unseeded rand() draws the
// sequence of seed 1): tells whether the n-th datagram sent is dropped.
random_data draws{};
char draws_state[128];

int bound_udp(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_to_engine(int fd, const void* bytes, std::size_t n) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(CLIENT_UDP_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sendto(fd, bytes, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(n);
}

void send_header(int fd, const kiv_tcp_header& h) {
    unsigned char b[KIV_TCP_HEADER_SIZE];
    encode_kiv_tcp_header(h, b);
    if (!send_to_engine(fd, b, sizeof b)) {
        std::fprintf(stderr, "fuzz_decode: cannot send on loopback\n");
        std::abort();
    }
}

void set_up_network() {
    peer_fd = bound_udp(SERVER_UDP_PORT);
    stranger_fd = bound_udp(0);
    if (peer_fd < 0 || stranger_fd < 0 || initialize_components(CLIENT) != 1) {
        std::fprintf(stderr,
                     "fuzz_decode: UDP ports %u/%u unavailable; only the decoders are fuzzed "
                     "(run in a private network namespace to fuzz IP_recv and IP_send)\n",
                     SERVER_UDP_PORT, CLIENT_UDP_PORT);
        return;
    }
    const int big = 1 << 20;
    setsockopt(peer_fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(peer_fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    set_loss_rate(0);
    initstate_r(1, draws_state, sizeof draws_state, &draws);
    srandom_r(1, &draws);
    net_up = true;
}

bool next_send_dropped() {
    int32_t r = 0;
    random_r(&draws, &r);
    return !(r > loss_threshold(0));
}

// The capacity a receive asks for, from the datagram itself: none, tiny,
// exact, one short, the reception thread's, more than enough.
int32_t capacity_for(const uint8_t* data, std::size_t size) {
    const int32_t payload = size >= 15 ? static_cast<int32_t>(size - 15) : 0;
    const int32_t choices[] = {0, 1, 14, payload, payload > 0 ? payload - 1 : 0, RECEPTION_PAYLOAD_SIZE, 70000, 15};
    const unsigned pick = static_cast<unsigned>(size) + (size > 0 ? data[0] : 0u);
    return choices[pick % 8];
}

void check_receive_path(const uint8_t* data, std::size_t size) {
    const bool whole_header = size >= static_cast<std::size_t>(KIV_TCP_HEADER_SIZE);
    send_header(stranger_fd, kStranger);
    const bool sent = size <= kMaxUdp && send_to_engine(peer_fd, data, size);
    send_header(peer_fd, kSentinel);

    const int32_t capacity = capacity_for(data, size);
    unsigned char* area = capacity > 0 ? static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(capacity))) : nullptr;
    kiv_tcp_pdu pk{};
    kiv_tcp_sock_addr addr{};
    const bool with_addr = (size & 1u) == 0;

    if (sent && whole_header) {
        pk.payload.data = area;
        pk.payload.size = capacity;
        const int32_t got = IP_recv(&pk, with_addr ? &addr : nullptr, 5000);
        const int32_t payload = static_cast<int32_t>(size) - KIV_TCP_HEADER_SIZE;
        const int32_t expect = payload < capacity ? payload : capacity;
        CHECK(got == expect, "IP_recv returned a wrong size");
        CHECK(pk.payload.size == expect, "IP_recv reported a wrong payload size");
        CHECK(same_header(pk.header, reference_header(data)), "IP_recv decoded a wrong header (or a stranger's datagram)");
        CHECK(capacity > 0 || pk.payload.data == nullptr, "IP_recv touched the payload pointer of a header-only receive");
        CHECK(expect == 0 || std::memcmp(area, data + KIV_TCP_HEADER_SIZE, static_cast<std::size_t>(expect)) == 0,
              "IP_recv copied wrong payload bytes");
        if (with_addr) {
            CHECK(addr.ip_addr != nullptr && std::strcmp(addr.ip_addr, "localhost") == 0 && addr.ip_addr_size == 10,
                  "IP_recv reported a wrong address text");
            CHECK(addr.port == reference_header(data).source_port, "IP_recv reported a wrong port");
        }
    }
    // Next (or first, after a runt or an unsendable datagram): the sentinel.
    kiv_tcp_pdu sp{};
    sp.payload.data = area;
    sp.payload.size = capacity;
    const int32_t got = IP_recv(&sp, nullptr, 5000);
    CHECK(got == 0 && same_header(sp.header, kSentinel), "IP_recv did not skip to the sentinel");
    std::free(area);
}

void check_send_path(const uint8_t* data, std::size_t size) {
    std::vector<unsigned char> payload(data + KIV_TCP_HEADER_SIZE, data + size);
    kiv_tcp_pdu pdu{};
    pdu.header = reference_header(data);
    pdu.payload.data = payload.empty() ? nullptr : payload.data();
    pdu.payload.size = static_cast<int32_t>(payload.size());
    const bool dropped = next_send_dropped();
    const int32_t r = IP_send(pdu, kiv_tcp_sock_addr{"localhost", 10, 0});
    if (dropped) {
        CHECK(r == pdu.payload.size, "IP_send of a dropped datagram did not report its payload size");
        return;
    }
    if (size > kMaxUdp) {
        CHECK(r == -1, "IP_send of a datagram too long for UDP did not fail");
        return;
    }
    CHECK(r == pdu.payload.size, "IP_send returned a wrong size");
    pollfd p{peer_fd, POLLIN, 0};
    CHECK(poll(&p, 1, 5000) == 1, "IP_send put nothing on the wire");
    std::vector<uint8_t> wire(kMaxUdp + 1);
    const ssize_t n = recv(peer_fd, wire.data(), wire.size(), 0);
    CHECK(n == static_cast<ssize_t>(size) && std::memcmp(wire.data(), data, size) == 0,
          "IP_send put other bytes on the wire");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quiet_stdout();
    set_up_network();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, std::size_t size) {
    // An exactly sized copy, so that any read past the datagram is caught.
    std::vector<uint8_t> copy(input, input + size);
    uint8_t* data = copy.empty() ? nullptr : copy.data();
    const ip_payload packet{data, static_cast<int32_t>(size)};
    const bool whole_header = size >= static_cast<std::size_t>(KIV_TCP_HEADER_SIZE);

    const kiv_tcp_header h = get_kiv_tcp_header(packet);
    kiv_tcp_payload body = get_kiv_tcp_data(packet);
    if (!whole_header) {
        CHECK(same_header(h, kiv_tcp_header{}), "get_kiv_tcp_header of a runt is not all zero");
        CHECK(body.data == nullptr && body.size == -1, "get_kiv_tcp_data accepted a runt");
    } else {
        const int32_t n = static_cast<int32_t>(size) - KIV_TCP_HEADER_SIZE;
        CHECK(same_header(h, reference_header(data)), "get_kiv_tcp_header decoded a wrong header");
        CHECK(body.size == n, "get_kiv_tcp_data returned a wrong size");
        CHECK(n == 0 || (body.data != nullptr && std::memcmp(body.data, data + KIV_TCP_HEADER_SIZE, static_cast<std::size_t>(n)) == 0),
              "get_kiv_tcp_data copied wrong bytes");

        kiv_tcp_pdu pdu{};
        pdu.header = h;
        pdu.payload.data = body.data;
        pdu.payload.size = body.size;
        kiv_tcp_payload again = get_full_stream(pdu);
        CHECK(again.size == static_cast<int32_t>(size) && std::memcmp(again.data, data, size) == 0,
              "get_full_stream did not give the datagram back");
        std::free(again.data);
    }
    std::free(body.data);

    if (net_up) {
        check_receive_path(data, size);
        if (whole_header) check_send_path(data, size);
    }
    return 0;
}
