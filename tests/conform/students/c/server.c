/* A student's KIV-TCP server, written in C from the protocol's rules for
 * the conformance kit's tests (not from this project's engine): a reception
 * thread that classifies every PDU (the open's SYN, its repeat and its ACK;
 * new data acknowledged and delivered; a repeat acknowledged again), a
 * SYN-ACK resender thread while the open is under way, and a main thread
 * that prints every message delivered.
 *
 * Variants, one per build (see kiv.h): SLOW_START waits 0.3 s of real time
 * between making its socket and accepting, as a virtual machine's start
 * does (a correct program); FAULT_MUTE sends no datagram at all (the address
 * length given to sendto is a pointer's); FAULT_FULL_BUFFER buffers its
 * standard output fully and never flushes it. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kiv.h"

typedef struct entry {
    unsigned char* data;
    int size;
    struct entry* next;
} entry;

static entry *head, *tail;
static pthread_mutex_t buffer_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t buffer_cond = PTHREAD_COND_INITIALIZER;
static pthread_mutex_t open_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t open_cond = PTHREAD_COND_INITIALIZER;

static volatile int state = IDLE;
static const uint16_t my_port = 1234;
static uint16_t peer_port;
static int8_t seq_dist;

static void put(const unsigned char* data, int size)
{
    entry* e = malloc(sizeof *e);
    e->data = malloc(size > 0 ? size : 1);
    memcpy(e->data, data, size);
    e->size = size;
    e->next = NULL;
    pthread_mutex_lock(&buffer_lock);
    if (tail)
        tail->next = e;
    else
        head = e;
    tail = e;
    pthread_mutex_unlock(&buffer_lock);
    pthread_cond_broadcast(&buffer_cond);
}

static int get(char* out, int cap)
{
    pthread_mutex_lock(&buffer_lock);
    while (head == NULL)
        pthread_cond_wait(&buffer_cond, &buffer_lock);
    entry* e = head;
    head = e->next;
    if (head == NULL)
        tail = NULL;
    pthread_mutex_unlock(&buffer_lock);
    int n = e->size < cap ? e->size : cap;
    memcpy(out, e->data, n);
    free(e->data);
    free(e);
    return n;
}

static pdu make(uint32_t seq, uint32_t ack_num, int syn, int ack)
{
    pdu p = {{my_port, peer_port, seq, ack_num, (uint8_t)syn, (uint8_t)ack, 0}, NULL, 0};
    return p;
}

static void* envoi_syn_ack(void* arg)
{
    pdu synack = *(pdu*)arg;
    free(arg);
    printf("début du TESA : thread d'envoi de SYN ACK'\n");
    for (;;) {
        if (state == SYN_RECEIVED) {
            dump_pdu(&synack, "renvoi du pdu syn ack");
            net_send(&synack);
            printf("TESA: je renvoie le Syn ack\n");
        } else if (state == ESTABLISHED) {
            printf("!Destruction du TESA!");
            fflush(stdout);
            return NULL;
        }
        sleep_us(KIV_TIMEOUT_US);
    }
}

static void process_syn(const pdu* p)
{
    say("[KIV-TCP] Appel de la fonction: process_syn_pdu");
    peer_port = p->h.sport;
    seq_dist = (int8_t)p->h.seq;
    state = SYN_RECEIVED;
    pdu synack = make(0, (uint32_t)(int32_t)seq_dist, 1, 1);
    dump_pdu(&synack, "Construction du Pdu SYN ACK : \n");
    net_send(&synack);
    pdu* copy = malloc(sizeof *copy);
    *copy = synack;
    say("avant creation thread TESA");
    pthread_t t;
    pthread_create(&t, NULL, envoi_syn_ack, copy);
    pthread_detach(t);
    say("aprés creation thread TESA");
}

static void intake(const pdu* p)
{
    dump_pdu(p, "pdu reçu");
    int found = p->h.dport == my_port;
    int st = found ? state : IDLE;
    if (!found)
        printf("socket non trouvé\n");
    const header* h = &p->h;
    if (h->syn == 1 && st == ACCEPTING) {
        process_syn(p);
    } else if (h->syn == 1 && st == SYN_RECEIVED) {
        say("Doublon PDU SYN recu");
    } else if (h->ack == 1 && st == SYN_RECEIVED) {
        say("PDU ACK recu ");
        pthread_mutex_lock(&open_lock);
        state = ESTABLISHED;
        pthread_cond_broadcast(&open_cond);
        pthread_mutex_unlock(&open_lock);
        say("Connexion établie");
    } else if (h->ack == 0 && st == ESTABLISHED) {
        int fresh = h->seq == (uint32_t)(int32_t)seq_dist;
        say(fresh ? "PDU data recu " : "PDU data recu (Doublon)");
        pdu ack = make(NO_NUMBER, h->seq, 0, 1);
        dump_pdu(&ack, fresh ? "creation du pdu ACK:" : "recreation du pdu ACK:");
        net_send(&ack);
        if (fresh) {
            seq_dist = (int8_t)((seq_dist + 1) % 2);
            put(p->data, p->size);
            say("data in the buffer");
        }
    } else {
        say("PDU inattendu recu :");
    }
}

static void* listening(void* arg)
{
    (void)arg;
    say("[ZOVURI-CORE] Demarrage du thread de reception reseau...");
    static unsigned char area[1485];
    for (;;) {
        pdu p;
        say("je vais recv");
        int n = net_recv(&p, area, sizeof area);
        say("j'ai recv");
        if (n < 0) {
            say("Error in recv");
            continue;
        }
        intake(&p);
    }
    return NULL;
}

#ifdef SLOW_START
#include <unistd.h>
/* Real seconds since boot: no clock faker touches /proc/uptime. */
static double uptime(void)
{
    double up = 0;
    FILE* f = fopen("/proc/uptime", "r");
    if (f) {
        if (fscanf(f, "%lf", &up) != 1)
            up = 0;
        fclose(f);
    }
    return up;
}
#endif

int main(void)
{
#ifdef FAULT_FULL_BUFFER
    static char out[8192];
    setvbuf(stdout, out, _IOFBF, sizeof out);
#endif
    say("[KIV-TCP] Appel de la fonction: kiv_tcp_socket");
    if (net_open(13484, 13485) != 0) {
        say("[RIPAK] Erreur a la creation du socket ZOVURI!");
        return 1;
    }
    pthread_t t;
    pthread_create(&t, NULL, listening, NULL);
    say("[RIPAK] Creation du socket ZOVURI: OK");
#ifdef SLOW_START
    for (double start = uptime(); uptime() - start < 0.3;)
        usleep(2000);
#endif
    say("[KIV-TCP] Appel de la fonction: kiv_tcp_bind");
    state = WAITING;
    say("[RIPAK] Bind du socket ZOVURI: OK");
    say("[KIV-TCP] Appel de la fonction: kiv_tcp_accept");
    if (KIV_LEVEL >= 4) {
        state = ACCEPTING;
        pthread_mutex_lock(&open_lock);
        while (state != ESTABLISHED)
            pthread_cond_wait(&open_cond, &open_lock);
        pthread_mutex_unlock(&open_lock);
    } else {
        seq_dist = 0;
        state = ESTABLISHED;
    }
    say("[RIPAK] Accept sur le socket ZOVURI: OK");
    char chaine[1000];
    memset(chaine, 0, sizeof chaine);
    say("[RIPAK] Appuyez sur CTRL+C pour quitter ...");
    for (;;) {
        say("[RIPAK] Attente d'une donnee, appel de kiv_recv ...");
        say("[KIV-TCP] Appel de la fonction: kiv_tcp_recv");
        say("procède au app_buffer_get");
        int n = get(chaine, sizeof chaine);
        say("payload récupéré");
        printf("[RIPAK] Reception d'un message de taille : %d\n", n);
        printf("[RIPAK] Message Recu : %.*s", (int)sizeof chaine, chaine);
    }
}
