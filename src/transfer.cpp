// The data path: kiv_tcp_send (one emission at level 1; stop-and-wait with
// an alternating bit from level 2; the loss window from level 3), the data
// rows of the intake (new and repeated data) and kiv_tcp_recv.
//   kiv_tcp_send() -> IP_send() ... intake -> receive_new_data() -> app_buffer -> kiv_tcp_recv()
#include <cstdio>
#include <cstdlib>

#include "api/zovuri_core.h"
#include "zovuri_internal.h"

namespace {

// The acknowledgement of a PDU: from the acknowledging socket to its peer.
kiv_tcp_pdu make_ack(const enhanced_socket& sock, uint32_t acknowledged_seq) {
    kiv_tcp_pdu ack{};
    set_kiv_tcp_pdu(&ack, field_load(sock.socket.addr.port), field_load(sock.dist_addr.port), KIV_TCP_NO_NUMBER,
                    acknowledged_seq, 0, 1, 0, nullptr, 0);
    return ack;
}

// A SYN-ACK seen while waiting for a data acknowledgement: the ACK of the
// open was lost, so the server is still opening; answer it once more.
void answer_repeated_syn_ack(const enhanced_socket& sock, const kiv_tcp_header& syn_ack) {
    count(counters.syn_acks_during_data);
    std::puts("PDU SYN ACK recu a nouveau (Doublon) ");
    const kiv_tcp_pdu ack = make_ack(sock, syn_ack.seq_num);
    const kiv_tcp_sock_addr dist = load_addr(sock.dist_addr);
    display_kiv_tcp_pdu(ack, "creation du pdu ACK:");
    display_kiv_tcp_sock_addr(dist, "envoi du pdu ACK vers l'adresse :");
    IP_send(ack, dist);
}

}  // namespace

int kiv_tcp_send(int kiv_sock, char* mesg, int mesg_size) {
    if (!in_table(kiv_sock) || get_state(tab_sockets[kiv_sock]) != ESTABLISHED) {
        std::puts("l'utilisateur n’est pas connecté ");
        std::exit(1);
    }
    enhanced_socket& sock = tab_sockets[kiv_sock];
    const kiv_tcp_sock_addr dist = load_addr(sock.dist_addr);

    kiv_tcp_pdu pdu{};
    set_kiv_tcp_pdu(&pdu, field_load(sock.socket.addr.port), dist.port, widen(field_load(sock.NoSeqLoc)),
                    KIV_TCP_NO_NUMBER, 0, 0, 0, mesg, mesg_size);
    display_kiv_tcp_pdu(pdu, "creation du pdu data:");
    display_kiv_tcp_sock_addr(dist, "envoi du pdu data vers l'adresse :");
    display_enhanced_socket(sock, "etat du socket");
    int sent_size = IP_send(pdu, dist);
    std::puts("Packet envoye");
    if (level() <= 1) return sent_size;

    set_state(sock, WAITING);
    arg_thread waiter{};
    for (;;) {
        if (!wait_round(&waiter)) {
            if (level() >= 3) {
                if (accept_loss(kiv_sock) == 1) {
                    count(counters.losses_accepted);
                    addValueCircularBuff(&sock.buffer, 0);
                    std::puts("===========Perte Acceptée============");
                    set_state(sock, ESTABLISHED);
                    return sent_size;
                }
                count(counters.losses_refused);
                std::puts("============Perte inacceptable=============");
            }
            sent_size = IP_send(pdu, dist);
            count(counters.resends);
            std::puts("Pas de pdu recu, envoi d'un doublon");
            continue;
        }
        display_kiv_tcp_pdu(waiter.pdu_r, "pdu reçu :");
        const kiv_tcp_header& h = waiter.pdu_r.header;
        // A SYN-ACK is never the acknowledgement of data, whatever its ack_num:
        // that test comes first.
        if (h.ack == 1 && h.syn == 1) {
            answer_repeated_syn_ack(sock, h);
            continue;
        }
        if (h.ack == 1 && h.ack_num == widen(field_load(sock.NoSeqLoc))) break;
        count(counters.wrong_pdus);
        std::puts("mauvais pdu reçu");
    }

    count(counters.good_acks);
    std::puts("le bon Ack a été reçu");
    set_state(sock, ESTABLISHED);
    field_store(sock.NoSeqLoc, static_cast<int8_t>((field_load(sock.NoSeqLoc) + 1) % 2));
    display_enhanced_socket(sock, "État du socket aprés la reception du ack");
    if (level() >= 3) addValueCircularBuff(&sock.buffer, 1);
    return sent_size;
}

void receive_new_data(enhanced_socket& sock, const kiv_tcp_pdu& pdu, kiv_tcp_sock_addr addr) {
    count(counters.new_data);
    std::puts("PDU data recu ");
    // The copy is made before anything else: a message that cannot be queued
    // (memory exhausted) is not acknowledged, so the sender sends it again
    // instead of taking it for delivered.
    app_buffer_entry* entry = app_buffer_prepare(pdu.payload);
    if (entry == nullptr) return;
    const kiv_tcp_pdu ack = make_ack(sock, pdu.header.seq_num);
    display_kiv_tcp_pdu(ack, "creation du pdu ACK:");
    display_kiv_tcp_sock_addr(addr, "envoi du pdu ACK vers l'adresse :");
    IP_send(ack, addr);
    count(counters.acks_sent);
    field_store(sock.NoSeqDist, static_cast<int8_t>((field_load(sock.NoSeqDist) + 1) % 2));
    app_buffer_commit(entry);
    count(counters.queued);
    std::puts("data in the buffer");
}

void receive_repeated_data(enhanced_socket& sock, const kiv_tcp_pdu& pdu, kiv_tcp_sock_addr addr) {
    count(counters.repeated_data);
    std::puts("PDU data recu (Doublon)");
    const kiv_tcp_pdu ack = make_ack(sock, pdu.header.seq_num);
    display_kiv_tcp_pdu(ack, "recreation du pdu ACK:");
    display_kiv_tcp_sock_addr(addr, "renvoi du pdu ACK vers l'adresse :");
    IP_send(ack, addr);
    count(counters.acks_sent);
}

int kiv_tcp_recv(int socket, char* mesg, int max_mesg_size) {
    print_banner("kiv_tcp_recv");
    if (valid_socket(socket) == 0) return -1;
    kiv_tcp_payload area{reinterpret_cast<unsigned char*>(mesg), max_mesg_size};
    std::puts("procède au app_buffer_get");
    const int delivered_size = app_buffer_get(area);
    std::puts("payload récupéré");
    return delivered_size;
}
