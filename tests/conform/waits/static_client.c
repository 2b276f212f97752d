/* A level-2 client linked statically: no preloaded library reaches its
 * clock, so it keeps real time under any acceleration. It sends each line of
 * its input (with the zero byte) from port 13485 to 13484, waits its period
 * of 200 ms, and sends again until the ACK of the line's bit has come. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static void put32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}

int main(void)
{
    static char input[1 << 16];
    size_t size = fread(input, 1, sizeof input, stdin);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in me = {.sin_family = AF_INET, .sin_port = htons(13485)}, peer = me;
    me.sin_addr.s_addr = peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(13484);
    if (bind(fd, (struct sockaddr *)&me, sizeof me) != 0)
        return 1;
    printf("[RIPAK] Creation du socket ZOVURI: OK\n");
    fflush(stdout);
    unsigned bit = 0;
    for (size_t at = 0; at < size;) {
        const char *line_end = memchr(input + at, '\n', size - at);
        size_t n = line_end ? (size_t)(line_end - (input + at)) + 1 : size - at;
        if (n > 999)
            n = 999;
        unsigned char pdu[15 + 1000] = {0};
        pdu[2] = 1234 & 0xff; /* source port 0, destination port 1234 */
        pdu[3] = 1234 >> 8;
        put32(pdu + 4, bit);
        put32(pdu + 8, 0xFFFFFFFFu);
        memcpy(pdu + 15, input + at, n);
        at += n;
        for (int acked = 0; !acked;) {
            sendto(fd, pdu, 15 + n + 1, 0, (struct sockaddr *)&peer, sizeof peer);
            struct timespec period = {0, 200000000L};
            nanosleep(&period, NULL);
            unsigned char h[2048];
            ssize_t got;
            while ((got = recv(fd, h, sizeof h, 0)) >= 0)
                if (got >= 15 && h[13] == 1 && (h[8] | h[9] << 8 | h[10] << 16 | (uint32_t)h[11] << 24) == bit)
                    acked = 1;
        }
        bit ^= 1;
    }
    return 0;
}
