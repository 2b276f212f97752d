// What the engine prints: the call banner, debug-only messages and the three
// dumps (PDU, socket, address). Every line goes to standard output; a dump is
// printed under the stream's lock so that it comes out whole.
#include <cstdio>

#include "zovuri_internal.h"

const char* const protocol_states[8] = {"IDLE",        "CLOSED",  "SYN_SENT",  "SYN_RECEIVED",
                                        "ESTABLISHED", "CLOSING", "ACCEPTING", "WAITING"};

namespace {

constexpr const char* kLongSeparator = "------------------------------------------";  // 42
constexpr const char* kShortSeparator = "----------------------------------";         // 34

bool tracing() { return debug.load(std::memory_order_relaxed) != 0; }

// The bytes of an address text that belong to it ("%.*s" stops at the NUL).
int text_length(int32_t size) { return size > 0 ? size : 0; }
const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

const char* state_name(protocol_state st) {
    const auto i = static_cast<int32_t>(st);
    return (i >= 0 && i < 8) ? protocol_states[i] : "?";
}

}  // namespace

// Fixed text around the name: written, not formatted, under the stream's
// lock so that the line still comes out whole.
void print_banner(const char* call) {
    flockfile(stdout);
    std::fputs("[KIV-TCP] Appel de la fonction: ", stdout);
    std::fputs(call, stdout);
    std::putc('\n', stdout);
    funlockfile(stdout);
}

void debug_message(const char* text) {
    if (tracing()) std::fputs(text, stdout);
}

void display_kiv_tcp_pdu(kiv_tcp_pdu pdu, const char* prefix) {
    if (!tracing()) return;
    const kiv_tcp_header& h = pdu.header;
    flockfile(stdout);
    std::printf("%s\n%s\n", kLongSeparator, prefix);
    std::printf("ACK Flag: %d\nFIN Flag: %d\nSYN Flag: %d\n", h.ack, h.fin, h.syn);
    std::printf("Source Port: %hu\nDestination Port: %hu\n", h.source_port, h.dest_port);
    std::printf("Sequence Number: %u\nAcknowledgment Number: %u\n", h.seq_num, h.ack_num);
    std::printf("Payload Size: %d\n", pdu.payload.size);
    if (pdu.payload.size != 0) {
        const int shown = (pdu.payload.size > 0 && pdu.payload.data != nullptr) ? pdu.payload.size : 0;
        const char* text = shown > 0 ? reinterpret_cast<const char*>(pdu.payload.data) : "";
        std::printf("Payload Data: %.*s\n", shown, text);
    } else {
        std::puts("Payload Data is NULL");
    }
    std::puts(kShortSeparator);
    funlockfile(stdout);
}

void display_enhanced_socket(const enhanced_socket& live, const char* prefix) {
    if (!tracing()) return;
    const enhanced_socket sock = snapshot(live);
    flockfile(stdout);
    std::printf("%s\n%s\n", kShortSeparator, prefix);
    std::printf("Socket File Descriptor: %d\n", sock.socket.fd);
    std::printf("Socket Protocol State: %s\n", state_name(sock.socket.state));
    std::printf("Socket Address IP: %.*s\n", text_length(sock.socket.addr.ip_addr_size),
                text_or_empty(sock.socket.addr.ip_addr));
    std::printf("Socket Address Port: %hu\n", sock.socket.addr.port);
    std::printf("Remote Address IP: %.*s\n", text_length(sock.dist_addr.ip_addr_size), text_or_empty(sock.dist_addr.ip_addr));
    std::printf("Remote Address Port: %hu\n", sock.dist_addr.port);
    std::printf("Local Sequence Number: %d\n", sock.NoSeqLoc);
    std::printf("Remote Sequence Number: %d\n", sock.NoSeqDist);
    if (level() >= 3) {
        std::puts("Buffer: --------------- ");
        for (int8_t v : sock.buffer.table) std::printf(" %d ;", v);
        std::puts("\n-----------------");
    }
    std::printf("\n%s\n", kShortSeparator);
    funlockfile(stdout);
}

void display_kiv_tcp_sock_addr(kiv_tcp_sock_addr addr, const char* prefix) {
    flockfile(stdout);
    std::puts(kShortSeparator);
    if (tracing()) {
        std::printf("%s\n", prefix);
        std::printf("IP Address: %.*s\n", text_length(addr.ip_addr_size), text_or_empty(addr.ip_addr));
        std::printf("Port: %hu\n", addr.port);
        std::puts(kShortSeparator);
    }
    funlockfile(stdout);
}
