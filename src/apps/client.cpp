// The text client: connects to the server on this host and sends each line
// of its standard input as one message (the line end and a zero byte
// included), then closes its socket and exits.
#include <cstdio>
#include <cstring>

#include "zovuri.h"

int main() {
    // Line-buffered even into a pipe or a file, so that what a user or a
    // test reads is never held back.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    kiv_tcp_sock_addr addr{"127.0.0.1", 10, 1234};
    const int32_t sockfd = kiv_tcp_socket(CLIENT);
    if (sockfd == -1) {
        std::puts("[RIPAK] Erreur a la creation du socket ZOVURI!");
        return 1;
    }
    std::puts("[RIPAK] Creation du socket ZOVURI: OK");
    if (kiv_tcp_connect(sockfd, addr) == -1) {
        std::puts("[RIPAK] Erreur a la connexion du socket ZOVURI!");
        return 1;
    }
    std::puts("[RIPAK] Connexion du socket ZOVURI: OK");

    char chaine[1000];
    std::memset(chaine, 0, sizeof chaine);
    std::puts("[RIPAK] Entrez vos message a envoyer, CTRL+D pour quitter");
    while (std::fgets(chaine, sizeof chaine, stdin) != nullptr) {
        // The message runs up to the first zero byte, which it includes.
        const std::size_t size = std::strlen(chaine) + 1;
        const int sent_size = kiv_tcp_send(sockfd, chaine, static_cast<int>(size));
        std::printf("[RIPAK] Appel de kiv_send avec un message de taille : %lu\n", static_cast<unsigned long>(size));
        std::printf("[RIPAK] Appel de kiv_send valeur de retour : %d\n", sent_size);
    }
    kiv_tcp_close(sockfd);
    return 0;
}
