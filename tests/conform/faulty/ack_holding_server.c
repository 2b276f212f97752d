/* A level-4 server written for the kit's tests from the protocol alone, as
   a student would write one, with one fault on purpose: it holds the ACK of
   each data PDU 1.7 periods before it sends it. Everything else is plain:
   the open (SYN-ACK at once, a copy at once, then one per period until the
   ACK), a one-bit sequence number, repeats acknowledged and not delivered,
   the loss layer of the unseeded C generator at 50 %, the program's lines.

   One thread, one poll loop; the held ACKs wait in a queue in the order they
   were due. Bounded itself: 20 s of CPU, 300 s of life (alarm), should the
   cage that runs it fail. */

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define PERIOD_MS 5000
#define HOLD_MS (PERIOD_MS * 17 / 10)
#define NO_NUMBER 0xFFFFFFFFu
#define HEADER 15
#define MAX_HELD 256

enum { ACCEPTING, SYN_RECEIVED, ESTABLISHED };

static int fd;
static struct sockaddr_in client_addr;

static long long now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void put16(uint8_t *p, uint16_t v) { p[0] = v & 0xff; p[1] = v >> 8; }
static void put32(uint8_t *p, uint32_t v) { for (int i = 0; i < 4; i++) p[i] = (v >> (8 * i)) & 0xff; }
static uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
static uint32_t get32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

/* Every send takes one draw; half of them are lost, as the course's IP layer does. */
static void lossy_send(uint16_t dport, uint32_t seq, uint32_t ack, int syn, int ack_flag)
{
    uint8_t b[HEADER];
    put16(b, 1234);
    put16(b + 2, dport);
    put32(b + 4, seq);
    put32(b + 8, ack);
    b[12] = (uint8_t)syn;
    b[13] = (uint8_t)ack_flag;
    b[14] = 0;
    if (rand() <= 1073741824) {
        printf("[ZOVURI-CORE] Perte du paquet\n");
        return;
    }
    sendto(fd, b, sizeof b, 0, (struct sockaddr *)&client_addr, sizeof client_addr);
}

int main(void)
{
    struct rlimit cpu = {20, 20};
    setrlimit(RLIMIT_CPU, &cpu);
    alarm(300);
    setvbuf(stdout, NULL, _IOLBF, 0);

    struct sockaddr_in me = {0};
    me.sin_family = AF_INET;
    me.sin_port = htons(13484);
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || bind(fd, (struct sockaddr *)&me, sizeof me) < 0) {
        printf("[RIPAK] Erreur a la creation du socket ZOVURI!\n");
        return 1;
    }
    client_addr.sin_family = AF_INET;
    client_addr.sin_port = htons(13485);
    client_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    printf("[RIPAK] Creation du socket ZOVURI: OK\n");
    printf("[RIPAK] Bind du socket ZOVURI: OK\n");

    int state = ACCEPTING;
    uint16_t peer_port = 0;
    int expected = 0;
    long long next_copy = 0;
    struct { long long due; uint32_t seq; } held[MAX_HELD];
    int first = 0, count = 0;
    char chaine[1000] = {0};

    for (;;) {
        long long t = now_ms();
        long long wake = -1;
        if (state == SYN_RECEIVED)
            wake = next_copy;
        if (count > 0 && (wake < 0 || held[first].due < wake))
            wake = held[first].due;
        int timeout = wake < 0 ? -1 : (wake > t ? (int)(wake - t) : 0);
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, timeout);
        t = now_ms();
        if (state == SYN_RECEIVED && t >= next_copy) {
            lossy_send(peer_port, 0, 0, 1, 1);
            next_copy += PERIOD_MS;
        }
        while (count > 0 && held[first].due <= t) {
            lossy_send(peer_port, NO_NUMBER, held[first].seq, 0, 1);
            first = (first + 1) % MAX_HELD;
            count--;
        }
        if (ready <= 0)
            continue;
        uint8_t b[2048];
        struct sockaddr_in from;
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, b, sizeof b, 0, (struct sockaddr *)&from, &len);
        /* Only the client's port on loopback is the peer. */
        if (n < HEADER || from.sin_port != htons(13485) || from.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
            continue;
        uint16_t sport = get16(b);
        uint32_t seq = get32(b + 4);
        int syn = b[12] == 1, ack_flag = b[13] == 1;
        if (state == ACCEPTING) {
            if (!syn)
                continue;
            peer_port = sport;
            lossy_send(peer_port, 0, 0, 1, 1);
            lossy_send(peer_port, 0, 0, 1, 1);
            next_copy = t + PERIOD_MS;
            state = SYN_RECEIVED;
        } else if (state == SYN_RECEIVED) {
            if (syn || !ack_flag)
                continue; /* a repeated SYN, or data before the open ended */
            state = ESTABLISHED;
            printf("[RIPAK] Accept sur le socket ZOVURI: OK\n");
            printf("[RIPAK] Appuyez sur CTRL+C pour quitter ...\n");
            printf("[RIPAK] Attente d'une donnee, appel de kiv_recv ...\n");
        } else if (!syn && !ack_flag && (seq == 0 || seq == 1)) {
            if ((int)seq == expected) {
                size_t size = (size_t)(n - HEADER) < sizeof chaine ? (size_t)(n - HEADER) : sizeof chaine;
                memcpy(chaine, b + HEADER, size);
                printf("[RIPAK] Reception d'un message de taille : %d\n", (int)size);
                printf("[RIPAK] Message Recu : %.*s", (int)strnlen(chaine, sizeof chaine), chaine);
                printf("[RIPAK] Attente d'une donnee, appel de kiv_recv ...\n");
                expected ^= 1;
            }
            /* The fault: the ACK, of new data or of a repeat, waits 1.7 periods. */
            if (count < MAX_HELD) {
                int k = (first + count) % MAX_HELD;
                held[k].due = t + HOLD_MS;
                held[k].seq = seq;
                count++;
            }
        }
    }
}
