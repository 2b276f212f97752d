// Fuzz target: the server's intake, process_received_PDU, fed a sequence of
// decoded PDUs against a socket table in any state, at any protocol level,
// with the dumps on or off.
//
// Input layout (every field little-endian):
//   byte 0      protocol level selector: version = {1,2,3,4,0,5,-1,127}[b % 8]
//   byte 1      debug = b & 1
//   byte 2      records handed out: 1 + (b & 3); bit 7: the whole table is in
//               use (the other records blank, as never-bound sockets)
//   per record  state (b % 8), local port (2 bytes), expected bit NoSeqDist (int8)
//   then PDUs   15 header bytes, payload length (2 bytes, modulo 1486), payload
// The network is not set up, so every IP_send fails and nothing leaves.
//
// After each PDU the table and the application buffer are compared with what
// the rows of the intake allow: only the matched record may change, and only
// as its row says; a payload is queued only at level 1 or as new data on an
// established socket, and exactly once. At the end of an input every record
// is marked ESTABLISHED, so that every SYN-ACK resender started by a
// connection request ends at its next look (timeout is a few microseconds),
// and the buffer is drained; the next input starts from a blank table.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/zovuri_core.h"
#include "zovuri_internal.h"
#include "fuzz_common.h"

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz_intake: %s\n", what);
    std::fflush(stderr);
    __builtin_trap();
}
#define CHECK(cond, what)         \
    do {                          \
        if (!(cond)) fault(what); \
    } while (0)

constexpr int8_t kVersions[8] = {1, 2, 3, 4, 0, 5, -1, 127};
constexpr int kMaxRecords = 4;

// ---- Reading the input --------------------------------------------------------------
struct reader {
    const uint8_t* p;
    std::size_t left;
    bool take(std::size_t n) const { return left >= n; }
    uint8_t u8() {
        --left;
        return *p++;
    }
    uint16_t u16() {
        const uint16_t v = static_cast<uint16_t>(p[0] | (p[1] << 8));
        p += 2;
        left -= 2;
        return v;
    }
};

// ---- Threads: the resenders are detached; wait for them by count ---------------------
int thread_count() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return -1;
}
int baseline_threads = -1;

void wait_for_resenders() {
    for (int i = 0; i < 500000; ++i) {
        if (thread_count() <= baseline_threads) return;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    fault("a SYN-ACK resender did not end once its socket was established");
}

// ---- What a record may look like after a PDU ----------------------------------------
bool same_text(const kiv_tcp_sock_addr& a, const kiv_tcp_sock_addr& b) {
    if (a.ip_addr == b.ip_addr) return true;
    return a.ip_addr != nullptr && b.ip_addr != nullptr && std::strcmp(a.ip_addr, b.ip_addr) == 0;
}
bool same_addr_rec(const kiv_tcp_sock_addr& a, const kiv_tcp_sock_addr& b) {
    return a.port == b.port && a.ip_addr_size == b.ip_addr_size && same_text(a, b);
}
bool same_record(const enhanced_socket& a, const enhanced_socket& b) {
    if (a.socket.fd != b.socket.fd || a.socket.state != b.socket.state || !same_addr_rec(a.socket.addr, b.socket.addr) ||
        !same_addr_rec(a.dist_addr, b.dist_addr) || a.NoSeqLoc != b.NoSeqLoc || a.NoSeqDist != b.NoSeqDist ||
        a.buffer.last_index != b.buffer.last_index)
        return false;
    return std::memcmp(a.buffer.table, b.buffer.table, sizeof a.buffer.table) == 0;
}
bool blank(const enhanced_socket& r) { return same_record(r, enhanced_socket{}); }

int level_of(int8_t v) { return v < 1 ? 1 : (v > 4 ? 4 : v); }

int first_match(uint16_t dest_port, int32_t count) {
    for (int32_t i = 0; i < count; ++i)
        if (tab_sockets[i].socket.addr.port == dest_port) return i;
    return -1;
}

std::vector<enhanced_socket> before(kMaxRecords + 1);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quiet_stdout();
    timeout = 50;  // microseconds: a resender looks again almost at once
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (baseline_threads < 0) baseline_threads = thread_count();
    reader in{data, size};
    if (!in.take(3)) return 0;
    const int8_t v = kVersions[in.u8() % 8];
    version = v;
    debug = static_cast<int8_t>(in.u8() & 1);
    const uint8_t shape = in.u8();
    const int records = 1 + (shape & 3);
    const bool full_table = (shape & 0x80) != 0;
    if (!in.take(static_cast<std::size_t>(records) * 4)) return 0;

    for (int i = 0; i < records; ++i) {
        enhanced_socket& r = tab_sockets[i];
        r.socket.fd = i;
        r.socket.state = static_cast<protocol_state>(in.u8() % 8);
        r.socket.addr = kiv_tcp_sock_addr{"127.0.0.1", 10, in.u16()};
        r.NoSeqDist = static_cast<int8_t>(in.u8());
    }
    const int32_t handed_out = full_table ? MAX_SOCKETS : records;
    for (int32_t i = records; i < handed_out; ++i) tab_sockets[i].socket.fd = i;
    socket_desc = handed_out;
    const int lvl = level_of(v);

    std::vector<std::vector<unsigned char>> queued;  // what the buffer must hold, in order
    while (in.take(KIV_TCP_HEADER_SIZE + 2)) {
        kiv_tcp_pdu pdu{};
        pdu.header = decode_kiv_tcp_header(in.p);
        in.p += KIV_TCP_HEADER_SIZE;
        in.left -= KIV_TCP_HEADER_SIZE;
        std::size_t n = in.u16() % (RECEPTION_PAYLOAD_SIZE + 1);
        if (n > in.left) n = in.left;
        // An exactly sized area, as the reception thread's bytes would be.
        std::vector<unsigned char> payload(in.p, in.p + n);
        in.p += n;
        in.left -= n;
        pdu.payload.data = payload.empty() ? nullptr : payload.data();
        pdu.payload.size = static_cast<int32_t>(n);
        const kiv_tcp_sock_addr addr{"localhost", 10, pdu.header.source_port};

        for (int i = 0; i <= records; ++i) before[static_cast<std::size_t>(i)] = snapshot(tab_sockets[i]);
        const int match = first_match(pdu.header.dest_port, handed_out);
        const protocol_state st = match >= 0 ? before[static_cast<std::size_t>(match)].socket.state : IDLE;
        const kiv_tcp_header& h = pdu.header;

        // The record as the intake's rows leave it, and whether the payload is queued.
        bool deliver = false;
        bool opened = false;
        enhanced_socket expect = match >= 0 && match <= records ? before[static_cast<std::size_t>(match)] : enhanced_socket{};
        if (lvl == 1) {
            deliver = true;
        } else if (h.syn == 1 && st == ACCEPTING) {
            opened = true;
            expect.socket.state = SYN_RECEIVED;
            expect.dist_addr = addr;
            expect.NoSeqDist = static_cast<int8_t>(h.seq_num & 0xFF);
            expect.NoSeqLoc = 0;
        } else if (h.syn == 1 && st == SYN_RECEIVED) {
        } else if (h.ack == 1 && st == SYN_RECEIVED) {
            expect.socket.state = ESTABLISHED;
        } else if (h.ack == 0 && h.syn == 0 && st == ESTABLISHED && h.seq_num == widen(expect.NoSeqDist)) {
            deliver = true;
            expect.NoSeqDist = static_cast<int8_t>((expect.NoSeqDist + 1) % 2);
        }

        process_received_PDU(pdu, addr);

        if (deliver) queued.push_back(payload);
        CHECK(app_buffer_length() == queued.size(), "the application buffer holds a wrong number of messages");
        for (int i = 0; i <= records && i < handed_out; ++i) {
            const enhanced_socket now = snapshot(tab_sockets[i]);
            if (i != match) {
                CHECK(same_record(now, before[static_cast<std::size_t>(i)]), "the intake changed a record the PDU was not for");
                continue;
            }
            if (opened && now.socket.state == ACCEPTING) expect.socket.state = ACCEPTING;  // no resender could start
            CHECK(same_record(now, expect), "the intake left the matched record in a state its rows do not allow");
        }
        if (handed_out < MAX_SOCKETS) CHECK(blank(tab_sockets[handed_out]), "the intake wrote into a record not handed out");
    }

    // The queued payloads come out whole, in order.
    std::vector<unsigned char> area(RECEPTION_PAYLOAD_SIZE + 1);
    for (const auto& expect : queued) {
        const int32_t got = app_buffer_get(kiv_tcp_payload{area.data(), static_cast<int32_t>(area.size())});
        CHECK(got == static_cast<int32_t>(expect.size()) &&
                  (expect.empty() || std::memcmp(area.data(), expect.data(), expect.size()) == 0),
              "a queued payload came out changed");
    }
    CHECK(app_buffer_length() == 0, "the application buffer holds more than was queued");

    // Let every resender end, then blank the table for the next input.
    for (int32_t i = 0; i < handed_out; ++i) set_state(tab_sockets[i], ESTABLISHED);
    wait_for_resenders();
    socket_desc = 0;
    for (int32_t i = 0; i < handed_out; ++i) tab_sockets[i] = enhanced_socket{};
    return 0;
}
