/* A student's KIV-TCP client, written in C from the protocol's rules for
 * the conformance kit's tests (not from this project's engine): each line
 * of standard input sent as one message, stop-and-wait with a one-bit
 * sequence number, the loss window at level 3 and up, the three-way open
 * at level 4. Each wait round starts a waiter thread that takes one PDU and
 * sleeps the whole period before looking at it.
 *
 * Faults, one per build (see kiv.h): FAULT_ANY_ACK takes any ACK as the
 * current message's; FAULT_RESEND_ON_WRONG resends after a wrong PDU;
 * FAULT_EARLY_ROUND ends a round as soon as its waiter holds a PDU;
 * FAULT_NET_ORDER writes the header in network byte order; FAULT_NO_ZERO
 * sends a line without its zero byte; FAULT_SEEDED seeds rand(). */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kiv.h"

static int state = IDLE;
static int8_t seq_loc, seq_dist;
static signed char window[10];
static int window_last;

typedef struct {
    volatile int recpt;
    pdu got;
} waiter;

static void* attente_ack(void* arg)
{
    waiter* w = arg;
    printf("début du TAA: thread d'attente de ACK'\n");
    pdu p;
    memset(&p, 0, sizeof p);
    int n = net_recv(&p, NULL, 0);
    /* From here on a cancel would only lose what was taken: finish. */
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, NULL);
    w->got = p;
    w->recpt = n < 0 ? -1 : 0;
    say("TAA: reception effectuee, autodestruction entamee");
    return NULL;
}

/* One round: a waiter, the whole period, then what the waiter holds. */
static int wait_round(waiter* w)
{
    w->recpt = -1;
    pthread_t t;
    say("avant creation thread TAA");
    int started = pthread_create(&t, NULL, attente_ack, w) == 0;
    say("aprés creation thread TAA");
#ifdef FAULT_EARLY_ROUND
    /* Looks every fiftieth of the period and stops once a PDU is in. */
    for (int i = 0; i < 50 && w->recpt == -1; i++)
        sleep_us(KIV_TIMEOUT_US / 50);
#else
    sleep_us(KIV_TIMEOUT_US);
#endif
    if (started) {
        if (pthread_cancel(t) == ESRCH) {
            printf("destruction du TAA");
            fflush(stdout);
        }
        pthread_join(t, NULL);
    }
    return w->recpt != -1;
}

static pdu make(uint32_t seq, uint32_t ack_num, int syn, int ack, const unsigned char* data, int size)
{
    pdu p = {{0, 1234, seq, ack_num, (uint8_t)syn, (uint8_t)ack, 0}, data, size};
    return p;
}

static int connect_to_server(void)
{
    seq_loc = 0;
    memset(window, 0, sizeof window);
    window_last = 0;
    if (KIV_LEVEL < 4) {
        state = ESTABLISHED;
        return 0;
    }
    state = SYN_SENT;
    pdu syn = make((uint32_t)seq_loc, NO_NUMBER, 1, 0, NULL, 0);
    dump_pdu(&syn, "creation du pdu SYN:");
    net_send(&syn);
    waiter w;
    for (;;) {
        if (!wait_round(&w)) {
            if (state == ESTABLISHED)
                break;
            net_send(&syn);
            say("SYN ACK pas encore recu, envoi d'un doublon du syn");
            continue;
        }
        dump_pdu(&w.got, "pdu reçu :");
        if (w.got.h.ack == 1 && w.got.h.syn == 1) {
            say("Bon PDU SYN ACK recu ");
            seq_dist = (int8_t)w.got.h.seq;
            pdu ack = make(NO_NUMBER, w.got.h.seq, 0, 1, NULL, 0);
            dump_pdu(&ack, "creation du pdu ACK:");
            net_send(&ack);
            state = ESTABLISHED;
        } else {
            printf("Le pdu recu n'est pas un SYN ACK\n");
        }
    }
    return 0;
}

static int accept_loss(void)
{
    int sum = 0;
    for (int i = 0; i < 10; i++)
        sum += window[i];
    return sum > 7;
}

static void record(int outcome)
{
    window_last = (window_last + 1) % 10;
    window[window_last] = (signed char)outcome;
}

static int send_message(const char* text, int size)
{
    if (state != ESTABLISHED) {
        say("l'utilisateur n’est pas connecté ");
        exit(1);
    }
    pdu data = make((uint32_t)(int32_t)seq_loc, NO_NUMBER, 0, 0, (const unsigned char*)text, size);
    dump_pdu(&data, "creation du pdu data:");
    int sent = net_send(&data);
    say("Packet envoye");
    state = WAITING;
    waiter w;
    for (;;) {
        if (!wait_round(&w)) {
            if (KIV_LEVEL >= 3) {
                if (accept_loss()) {
                    record(0);
                    say("===========Perte Acceptée============");
                    state = ESTABLISHED;
                    return sent;
                }
                say("============Perte inacceptable=============");
            }
            sent = net_send(&data);
            say("Pas de pdu recu, envoi d'un doublon");
            continue;
        }
        dump_pdu(&w.got, "pdu reçu :");
        header h = w.got.h;
#ifdef FAULT_ANY_ACK
        if (h.ack == 1) {
#else
        if (h.ack == 1 && h.ack_num == (uint32_t)(int32_t)seq_loc) {
#endif
            say("le bon Ack a été reçu");
            state = ESTABLISHED;
            seq_loc = (int8_t)((seq_loc + 1) % 2);
            if (KIV_LEVEL >= 3)
                record(1);
            return sent;
        }
        if (h.ack == 1 && h.syn == 1) {
            say("PDU SYN ACK recu a nouveau (Doublon) ");
            pdu ack = make(NO_NUMBER, h.seq, 0, 1, NULL, 0);
            dump_pdu(&ack, "creation du pdu ACK:");
            net_send(&ack);
            continue;
        }
        say("mauvais pdu reçu");
#ifdef FAULT_RESEND_ON_WRONG
        sent = net_send(&data);
        say("Pas de pdu recu, envoi d'un doublon");
#endif
    }
}

int main(void)
{
    say("[KIV-TCP] Appel de la fonction: kiv_tcp_socket");
    if (net_open(13485, 13484) != 0) {
        say("[RIPAK] Erreur a la creation du socket ZOVURI!");
        return 1;
    }
    say("[RIPAK] Creation du socket ZOVURI: OK");
    if (connect_to_server() != 0) {
        say("[RIPAK] Erreur a la connexion du socket ZOVURI!");
        return 1;
    }
    say("[RIPAK] Connexion du socket ZOVURI: OK");
    char chaine[1000];
    memset(chaine, 0, sizeof chaine);
    say("[RIPAK] Entrez vos message a envoyer, CTRL+D pour quitter");
    while (fgets(chaine, sizeof chaine, stdin) != NULL) {
#ifdef FAULT_NO_ZERO
        size_t size = strlen(chaine);
#else
        size_t size = strlen(chaine) + 1;
#endif
        int sent = send_message(chaine, (int)size);
        printf("[RIPAK] Appel de kiv_send avec un message de taille : %lu\n", (unsigned long)size);
        printf("[RIPAK] Appel de kiv_send valeur de retour : %d\n", sent);
    }
    say("[KIV-TCP] Appel de la fonction :  kiv_tcp_close");
    return 0;
}
