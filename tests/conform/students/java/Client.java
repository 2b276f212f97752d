/* A student's KIV-TCP client in Java, written from the protocol's rules for
 * the conformance kit's tests (not from this project's engine): each line
 * of standard input one message, stop-and-wait with a one-bit sequence
 * number, the loss window from level 3, the three-way open at level 4.
 *
 * A DatagramSocket's receive cannot be cancelled, so one receiver thread
 * (TAA) takes every datagram into a queue, and each round sleeps the whole
 * period and then takes at most one PDU from it: the PDUs of a round that
 * are not looked at wait for the next rounds, as they would in the socket.
 * Launched by a plain `exec java -cp DIR Client`. */
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.util.concurrent.LinkedBlockingQueue;

public final class Client {
    static final int SERVER_PORT = 1234;
    static final int ESTABLISHED = 4, SYN_SENT = 2, WAITING = 7, IDLE = 0;
    static int state = IDLE;
    static int seqLoc, seqDist;
    static final int[] window = new int[10];
    static int windowLast;
    static final LinkedBlockingQueue<Net.Pdu> received = new LinkedBlockingQueue<>();

    static Net.Pdu make(long seq, long ackNum, int syn, int ack, byte[] data) {
        return new Net.Pdu(0, SERVER_PORT, seq, ackNum, syn, ack, data);
    }

    /* One round: the whole period, then the first PDU received, or null. */
    static Net.Pdu round() {
        Net.say("avant creation thread TAA");
        Net.say("aprés creation thread TAA");
        Net.sleepUs(Build.TIMEOUT_US);
        Net.Pdu p = received.poll();
        if (p != null) Net.sayNoEnd("destruction du TAA");
        return p;
    }

    static void connect() {
        seqLoc = 0;
        java.util.Arrays.fill(window, 0);
        windowLast = 0;
        if (Build.LEVEL < 4) {
            state = ESTABLISHED;
            return;
        }
        state = SYN_SENT;
        Net.Pdu syn = make(seqLoc, Net.NO_NUMBER, 1, 0, new byte[0]);
        Net.dump(syn, "creation du pdu SYN:");
        Net.send(syn);
        for (;;) {
            Net.Pdu p = round();
            if (p == null) {
                if (state == ESTABLISHED) break;
                Net.send(syn);
                Net.say("SYN ACK pas encore recu, envoi d'un doublon du syn");
                continue;
            }
            Net.dump(p, "pdu reçu :");
            if (p.ack == 1 && p.syn == 1) {
                Net.say("Bon PDU SYN ACK recu ");
                seqDist = (byte) p.seq;
                Net.Pdu ack = make(Net.NO_NUMBER, p.seq, 0, 1, new byte[0]);
                Net.dump(ack, "creation du pdu ACK:");
                Net.send(ack);
                state = ESTABLISHED;
            } else {
                Net.say("Le pdu recu n'est pas un SYN ACK");
            }
        }
    }

    static int send(byte[] message) {
        if (state != ESTABLISHED) {
            Net.say("l'utilisateur n’est pas connecté ");
            System.exit(1);
        }
        Net.Pdu data = make(seqLoc, Net.NO_NUMBER, 0, 0, message);
        Net.dump(data, "creation du pdu data:");
        int sent = Net.send(data);
        Net.say("Packet envoye");
        state = WAITING;
        for (;;) {
            Net.Pdu p = round();
            if (p == null) {
                if (Build.LEVEL >= 3) {
                    int sum = 0;
                    for (int v : window) sum += v;
                    if (sum > 7) {
                        windowLast = (windowLast + 1) % 10;
                        window[windowLast] = 0;
                        Net.say("===========Perte Acceptée============");
                        state = ESTABLISHED;
                        return sent;
                    }
                    Net.say("============Perte inacceptable=============");
                }
                sent = Net.send(data);
                Net.say("Pas de pdu recu, envoi d'un doublon");
                continue;
            }
            Net.dump(p, "pdu reçu :");
            if (p.ack == 1 && p.ackNum == seqLoc) {
                Net.say("le bon Ack a été reçu");
                state = ESTABLISHED;
                seqLoc = (seqLoc + 1) % 2;
                if (Build.LEVEL >= 3) {
                    windowLast = (windowLast + 1) % 10;
                    window[windowLast] = 1;
                }
                return sent;
            }
            if (p.ack == 1 && p.syn == 1) {
                Net.say("PDU SYN ACK recu a nouveau (Doublon) ");
                Net.Pdu ack = make(Net.NO_NUMBER, p.seq, 0, 1, new byte[0]);
                Net.dump(ack, "creation du pdu ACK:");
                Net.send(ack);
                continue;
            }
            Net.say("mauvais pdu reçu");
        }
    }

    /* A line as the C library's fgets into 1000 bytes reads it: at most 999
     * bytes, the line end kept; null at the end of the input. */
    static byte[] readLine(InputStream in) throws IOException {
        ByteArrayOutputStream b = new ByteArrayOutputStream();
        while (b.size() < 999) {
            int c = in.read();
            if (c < 0) break;
            b.write(c);
            if (c == '\n') break;
        }
        return b.size() == 0 ? null : b.toByteArray();
    }

    public static void main(String[] args) throws IOException {
        System.setProperty("java.net.preferIPv4Stack", "true");
        Net.say("[KIV-TCP] Appel de la fonction: kiv_tcp_socket");
        if (!Net.open(13485, 13484)) {
            Net.say("[RIPAK] Erreur a la creation du socket ZOVURI!");
            System.exit(1);
        }
        Thread taa = new Thread(() -> {
            for (;;) {
                Net.Pdu p = Net.recv();
                if (p != null) {
                    received.add(p);
                    Net.say("TAA: reception effectuee, autodestruction entamee");
                }
            }
        });
        taa.setDaemon(true);
        taa.start();
        Net.say("[RIPAK] Creation du socket ZOVURI: OK");
        connect();
        Net.say("[RIPAK] Connexion du socket ZOVURI: OK");
        Net.say("[RIPAK] Entrez vos message a envoyer, CTRL+D pour quitter");
        InputStream in = System.in;
        for (byte[] line; (line = readLine(in)) != null;) {
            int n = 0;
            while (n < line.length && line[n] != 0) n++;
            byte[] message = new byte[n + 1];
            System.arraycopy(line, 0, message, 0, n);
            int sent = send(message);
            Net.say("[RIPAK] Appel de kiv_send avec un message de taille : " + message.length);
            Net.say("[RIPAK] Appel de kiv_send valeur de retour : " + sent);
        }
        Net.say("[KIV-TCP] Appel de la fonction :  kiv_tcp_close");
        System.exit(0);
    }
}
