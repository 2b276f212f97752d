// The intake: the server's reception thread hands it every PDU it receives.
// It finds the socket by destination port and, from level 2 on, classifies
// the PDU by the ordered rows below; the first row that matches decides.
//   listening() -> process_received_PDU() -> row handler (-> IP_send, app_buffer)
#include <cstdio>

#include "api/zovuri_core.h"
#include "zovuri_internal.h"

namespace {

// What a row looks at: the PDU, where it came from, and the socket it was
// routed to (a blank local record, index -1, when no socket matched).
struct intake_pdu {
    const kiv_tcp_pdu& pdu;
    kiv_tcp_sock_addr addr;
    enhanced_socket& sock;
    int index;
};

bool is_syn_while(const intake_pdu& in, protocol_state st) {
    return in.pdu.header.syn == 1 && get_state(in.sock) == st;
}

// A SYN is never data: the data rows take only PDUs without SYN or ACK.
bool is_data(const intake_pdu& in) {
    return in.pdu.header.ack == 0 && in.pdu.header.syn == 0 && get_state(in.sock) == ESTABLISHED;
}

bool expected_bit(const intake_pdu& in) { return in.pdu.header.seq_num == widen(field_load(in.sock.NoSeqDist)); }

struct intake_row {
    bool (*matches)(const intake_pdu&);
    void (*handle)(const intake_pdu&);
};

const intake_row kRows[] = {
    // R1: a connection request on an accepting socket.
    {[](const intake_pdu& in) { return is_syn_while(in, ACCEPTING); },
     [](const intake_pdu& in) { process_syn_pdu(in.pdu, in.addr, in.index); }},
    // R2: a repeated connection request; only the resender answers.
    {[](const intake_pdu& in) { return is_syn_while(in, SYN_RECEIVED); },
     [](const intake_pdu&) {
         count(counters.syn_repeats);
         std::puts("Doublon PDU SYN recu");
     }},
    // R3: the ACK that ends the passive open.
    {[](const intake_pdu& in) { return in.pdu.header.ack == 1 && get_state(in.sock) == SYN_RECEIVED; },
     [](const intake_pdu& in) { complete_passive_open(in.sock); }},
    // R4: new data.
    {[](const intake_pdu& in) { return is_data(in) && expected_bit(in); },
     [](const intake_pdu& in) { receive_new_data(in.sock, in.pdu, in.addr); }},
    // R5: repeated data.
    {[](const intake_pdu& in) { return is_data(in) && !expected_bit(in); },
     [](const intake_pdu& in) { receive_repeated_data(in.sock, in.pdu, in.addr); }},
};

// R6: whatever no row takes is reported and dropped.
void unexpected_pdu(const intake_pdu& in) {
    count(counters.unexpected);
    std::puts("PDU inattendu recu :");
    display_enhanced_socket(in.sock, "l'état du socket");
}

// The first record whose local port is the PDU's destination port, whatever
// its state; -1 when none matches.
int find_socket(uint16_t dest_port) {
    const int32_t count = socket_desc.load();
    for (int32_t i = 0; i < count && i < MAX_SOCKETS; ++i)
        if (field_load(tab_sockets[i].socket.addr.port) == dest_port) return i;
    return -1;
}

}  // namespace

void process_received_PDU(kiv_tcp_pdu pdu, kiv_tcp_sock_addr addr) {
    display_kiv_tcp_pdu(pdu, "pdu reçu");
    const int index = find_socket(pdu.header.dest_port);
    // An unmatched PDU is classified against a blank record of its own; no
    // table entry is read or written for it.
    enhanced_socket blank{};
    if (index < 0) debug_message("socket non trouvé\n");
    const intake_pdu in{pdu, addr, index < 0 ? blank : tab_sockets[index], index};

    if (level() <= 1) {
        if (app_buffer_put(pdu.payload) == 0) {
            count(counters.queued);
            std::puts("data in the buffer");
        }
        return;
    }
    for (const intake_row& row : kRows) {
        if (row.matches(in)) {
            row.handle(in);
            return;
        }
    }
    unexpected_pdu(in);
}
