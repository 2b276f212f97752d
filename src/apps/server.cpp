// The text server: accepts one connection and prints every message it
// receives, until it is interrupted (CTRL+C).
#include <cstdio>
#include <cstring>

#include "zovuri.h"

int main() {
    // Line-buffered even into a pipe or a file: the server only ends when it
    // is killed, and its output must hold every message it received.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    kiv_tcp_sock_addr addr{"127.0.0.1", 10, 1234};
    kiv_tcp_sock_addr remote_addr{};
    const int32_t sockfd = kiv_tcp_socket(SERVER);
    if (sockfd == -1) {
        std::puts("[RIPAK] Erreur a la creation du socket ZOVURI!");
        return 1;
    }
    std::puts("[RIPAK] Creation du socket ZOVURI: OK");
    if (kiv_tcp_bind(sockfd, addr) == -1) {
        std::puts("[RIPAK] Erreur lors du bind du socket ZOVURI!");
        return 1;
    }
    std::puts("[RIPAK] Bind du socket ZOVURI: OK");
    if (kiv_tcp_accept(sockfd, &remote_addr) == -1) {
        std::puts("[RIPAK] Erreur lors de l'accept sur le socket ZOVURI!");
        return 1;
    }
    std::puts("[RIPAK] Accept sur le socket ZOVURI: OK");

    char chaine[1000];
    std::memset(chaine, 0, sizeof chaine);
    std::puts("[RIPAK] Appuyez sur CTRL+C pour quitter ...");
    for (;;) {
        std::puts("[RIPAK] Attente d'une donnee, appel de kiv_recv ...");
        const int rcv_size = kiv_tcp_recv(sockfd, chaine, sizeof chaine);
        std::printf("[RIPAK] Reception d'un message de taille : %d\n", rcv_size);
        // Only this message's bytes, up to its first zero byte: never what an
        // earlier, longer message left in the buffer.
        std::printf("[RIPAK] Message Recu : %.*s", rcv_size > 0 ? rcv_size : 0, chaine);
    }
}
