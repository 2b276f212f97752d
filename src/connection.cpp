// Opening a connection. Levels 1 to 3: at once, nothing exchanged. Level 4:
// the three-way open, SYN -> SYN-ACK -> ACK. The active side runs in
// kiv_tcp_connect on the caller's thread; the passive side spans the caller
// of kiv_tcp_accept, the intake (R1..R3) and one SYN-ACK resender (TESA).
#include <pthread.h>
#include <semaphore.h>

#include <cstdio>
#include <cstdlib>

#include "api/zovuri_core.h"
#include "zovuri_internal.h"

namespace {

// A resender's record, and the gate that holds it back until the first
// SYN-ACK of its open has left.
struct resender_record {
    arg_thread arg;
    sem_t gate;
};

void lock_mutex(int line) {
    if (pthread_mutex_lock(&mutex) != 0) error("erreur lock mutex", line);
}

void unlock_mutex(int line) {
    if (pthread_mutex_unlock(&mutex) != 0) error("erreur unlock mutex", line);
}

kiv_tcp_pdu make_open_pdu(const enhanced_socket& sock, uint32_t seq, uint32_t ack_num, uint8_t syn, uint8_t ack) {
    kiv_tcp_pdu pdu{};
    set_kiv_tcp_pdu(&pdu, field_load(sock.socket.addr.port), field_load(sock.dist_addr.port), seq, ack_num, syn, ack,
                    0, nullptr, 0);
    return pdu;
}

// Active open: repeat the SYN after each silent round; answer every SYN-ACK
// with an ACK; leave after the first silent round once established.
void active_open(enhanced_socket& sock, kiv_tcp_sock_addr addr) {
    set_state(sock, SYN_SENT);
    const kiv_tcp_pdu syn = make_open_pdu(sock, widen(field_load(sock.NoSeqLoc)), KIV_TCP_NO_NUMBER, 1, 0);
    display_kiv_tcp_pdu(syn, "creation du pdu SYN:");
    display_kiv_tcp_sock_addr(addr, "envoi du pdu SYN vers l'adresse :");
    IP_send(syn, addr);

    arg_thread waiter{};
    for (;;) {
        if (!wait_round(&waiter)) {
            if (get_state(sock) == ESTABLISHED) break;
            IP_send(syn, load_addr(sock.dist_addr));
            count(counters.syn_resends);
            std::puts("SYN ACK pas encore recu, envoi d'un doublon du syn");
            continue;
        }
        display_kiv_tcp_pdu(waiter.pdu_r, "pdu reçu :");
        const kiv_tcp_header& h = waiter.pdu_r.header;
        if (h.ack == 1 && h.syn == 1) {
            count(counters.syn_acks_answered);
            std::puts("Bon PDU SYN ACK recu ");
            field_store(sock.NoSeqDist, static_cast<int8_t>(h.seq_num & 0xFF));
            const kiv_tcp_pdu ack = make_open_pdu(sock, KIV_TCP_NO_NUMBER, h.seq_num, 0, 1);
            display_kiv_tcp_pdu(ack, "creation du pdu ACK:");
            display_kiv_tcp_sock_addr(addr, "envoi du pdu ACK vers l'adresse :");
            IP_send(ack, addr);
            set_state(sock, ESTABLISHED);
            continue;
        }
        count(counters.not_syn_ack_during_open);
        debug_message("Le pdu recu n'est pas un SYN ACK\n");
    }
}

}  // namespace

int kiv_tcp_connect(int socket, kiv_tcp_sock_addr addr) {
    if (!in_table(socket)) return -1;
    enhanced_socket& sock = tab_sockets[socket];
    store_addr(sock.dist_addr, addr);
    field_store(sock.NoSeqLoc, int8_t{0});
    if (level() >= 3) reset_loss_window(&sock.buffer);
    if (level() <= 3)
        set_state(sock, ESTABLISHED);
    else
        active_open(sock, addr);
    display_enhanced_socket(sock, "État du socket aprés l'établissement de la connection :");
    return 0;
}

int kiv_tcp_accept(int socket, kiv_tcp_sock_addr* addr) {
    print_banner("kiv_tcp_accept");
    if (valid_socket(socket) == 0) return -1;
    enhanced_socket& sock = tab_sockets[socket];
    set_state(sock, ACCEPTING);
    display_enhanced_socket(sock, "état du socket en attendant l'établissement de connection");
    if (level() <= 3) {
        // The bits first: the intake may act on the record once it sees the state.
        field_store(sock.NoSeqDist, int8_t{0});
        field_store(sock.NoSeqLoc, int8_t{0});
        set_state(sock, ESTABLISHED);
    }
    lock_mutex(__LINE__);
    while (get_state(sock) != ESTABLISHED) pthread_cond_wait(&end_accept_cond, &mutex);
    unlock_mutex(__LINE__);
    display_enhanced_socket(sock, "État du socket aprés la connection :");
    if (addr != nullptr) *addr = load_addr(sock.dist_addr);
    return 0;
}

void process_syn_pdu(kiv_tcp_pdu pdu, kiv_tcp_sock_addr addr, int kiv_sock) {
    print_banner("process_syn_pdu");
    enhanced_socket& sock = tab_sockets[kiv_sock];
    // The peer and the numbers before the state: the resender and the
    // accepting caller read them once they see SYN_RECEIVED or ESTABLISHED.
    store_addr(sock.dist_addr, addr);
    field_store(sock.NoSeqDist, static_cast<int8_t>(pdu.header.seq_num & 0xFF));
    field_store(sock.NoSeqLoc, int8_t{0});
    set_state(sock, SYN_RECEIVED);

    const kiv_tcp_pdu syn_ack = make_open_pdu(sock, widen(field_load(sock.NoSeqLoc)), widen(field_load(sock.NoSeqDist)), 1, 1);

    // The resender is created first and held at its gate until the first
    // SYN-ACK has left. If it cannot be created nothing is sent: the open is
    // given up and the client's next SYN starts it again. (A SYN-ACK sent for
    // an open that nothing repeats could leave the client established and
    // the server accepting for ever.)
    auto* resender = static_cast<resender_record*>(std::malloc(sizeof(resender_record)));
    pthread_t tid;
    bool started = false;
    if (resender != nullptr) {
        resender->arg.recpt = -1;
        resender->arg.socket = kiv_sock;
        resender->arg.pdu_r = syn_ack;
        sem_init(&resender->gate, 0, 0);
        started = pthread_create(&tid, nullptr, envoi_syn_ack, resender) == 0;
        if (!started) sem_destroy(&resender->gate);
    }
    if (!started) {
        std::free(resender);
        std::puts("echec de creation du thread TESA, retour a l'etat ACCEPTING");
        set_state(sock, ACCEPTING);
        return;
    }

    display_kiv_tcp_pdu(syn_ack, "Construction du Pdu SYN ACK : \n");
    display_kiv_tcp_sock_addr(load_addr(sock.dist_addr), "Envoi du PDU SYN ACK à l'adresse:");
    IP_send(syn_ack, addr);

    std::puts("avant creation thread TESA");
    envoi_syn_ack_tid = tid;
    pthread_detach(tid);  // it ends itself; nothing waits for it
    sem_post(&resender->gate);
    std::puts("aprés creation thread TESA");
}

void* envoi_syn_ack(void* arg) {
    auto* record = static_cast<resender_record*>(arg);
    while (sem_wait(&record->gate) != 0) {
    }
    arg_thread* resender = &record->arg;
    enhanced_socket& sock = tab_sockets[resender->socket];
    debug_message("début du TESA : thread d'envoi de SYN ACK'\n");
    for (;;) {
        const protocol_state st = get_state(sock);
        if (st == SYN_RECEIVED) {
            const kiv_tcp_sock_addr dist = load_addr(sock.dist_addr);
            display_kiv_tcp_pdu(resender->pdu_r, "renvoi du pdu syn ack");
            display_kiv_tcp_sock_addr(dist, "a l'adresse");
            IP_send(resender->pdu_r, dist);
            count(counters.syn_ack_resends);
            debug_message("TESA: je renvoie le Syn ack\n");
        } else if (st == ESTABLISHED) {
            std::fputs("!Destruction du TESA!", stdout);
            sem_destroy(&record->gate);
            std::free(record);
            return nullptr;
        }
        sleep_usec(timeout.load(std::memory_order_relaxed));
    }
}

void complete_passive_open(enhanced_socket& sock) {
    std::puts("PDU ACK recu ");
    lock_mutex(__LINE__);
    set_state(sock, ESTABLISHED);
    pthread_cond_broadcast(&end_accept_cond);
    unlock_mutex(__LINE__);
    std::puts("Connexion établie");
}
