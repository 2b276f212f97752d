/* A student's KIV-TCP server in Java, written from the protocol's rules for
 * the conformance kit's tests (not from this project's engine): a reception
 * thread classifies every PDU (the open's SYN, its repeat, its ACK; new data
 * acknowledged and delivered, a repeat acknowledged again), a resender
 * thread (TESA) repeats the SYN-ACK once per period while the open is under
 * way, and the main thread prints every message delivered. A JVM's start
 * makes it a slow starter. Launched by a plain `exec java -cp DIR Server`. */
import java.nio.charset.StandardCharsets;
import java.util.concurrent.LinkedBlockingQueue;

public final class Server {
    static final int MY_PORT = 1234;
    static final int IDLE = 0, SYN_RECEIVED = 3, ESTABLISHED = 4, ACCEPTING = 6, WAITING = 7;
    static volatile int state = IDLE;
    static volatile int peerPort;
    static int seqDist;
    static final Object open = new Object();
    static final LinkedBlockingQueue<byte[]> buffer = new LinkedBlockingQueue<>();

    static Net.Pdu make(long seq, long ackNum, int syn, int ack) {
        return new Net.Pdu(MY_PORT, peerPort, seq, ackNum, syn, ack, new byte[0]);
    }

    static void resender(Net.Pdu synack) {
        Net.say("début du TESA : thread d'envoi de SYN ACK'");
        for (;;) {
            int s = state;
            if (s == SYN_RECEIVED) {
                Net.dump(synack, "renvoi du pdu syn ack");
                Net.send(synack);
                Net.say("TESA: je renvoie le Syn ack");
            } else if (s == ESTABLISHED) {
                Net.sayNoEnd("!Destruction du TESA!");
                return;
            }
            Net.sleepUs(Build.TIMEOUT_US);
        }
    }

    static void intake(Net.Pdu p) {
        Net.dump(p, "pdu reçu");
        boolean found = p.dport == MY_PORT;
        int s = found ? state : IDLE;
        if (!found) Net.say("socket non trouvé");
        if (p.syn == 1 && s == ACCEPTING) {
            Net.say("[KIV-TCP] Appel de la fonction: process_syn_pdu");
            peerPort = p.sport;
            seqDist = (byte) p.seq;
            state = SYN_RECEIVED;
            Net.Pdu synack = make(0, seqDist & 0xFFFFFFFFL, 1, 1);
            Net.dump(synack, "Construction du Pdu SYN ACK : \n");
            Net.send(synack);
            Net.say("avant creation thread TESA");
            new Thread(() -> resender(synack)).start();
            Net.say("aprés creation thread TESA");
        } else if (p.syn == 1 && s == SYN_RECEIVED) {
            Net.say("Doublon PDU SYN recu");
        } else if (p.ack == 1 && s == SYN_RECEIVED) {
            Net.say("PDU ACK recu ");
            synchronized (open) {
                state = ESTABLISHED;
                open.notifyAll();
            }
            Net.say("Connexion établie");
        } else if (p.ack == 0 && s == ESTABLISHED) {
            boolean fresh = p.seq == (seqDist & 0xFFFFFFFFL);
            Net.say(fresh ? "PDU data recu " : "PDU data recu (Doublon)");
            Net.Pdu ack = make(Net.NO_NUMBER, p.seq, 0, 1);
            Net.dump(ack, fresh ? "creation du pdu ACK:" : "recreation du pdu ACK:");
            Net.send(ack);
            if (fresh) {
                seqDist = (seqDist + 1) % 2;
                buffer.add(p.data);
                Net.say("data in the buffer");
            }
        } else {
            Net.say("PDU inattendu recu :");
        }
    }

    public static void main(String[] args) throws InterruptedException {
        System.setProperty("java.net.preferIPv4Stack", "true");
        Net.say("[KIV-TCP] Appel de la fonction: kiv_tcp_socket");
        if (!Net.open(13484, 13485)) {
            Net.say("[RIPAK] Erreur a la creation du socket ZOVURI!");
            System.exit(1);
        }
        Thread listening = new Thread(() -> {
            Net.say("[ZOVURI-CORE] Demarrage du thread de reception reseau...");
            for (;;) {
                Net.say("je vais recv");
                Net.Pdu p = Net.recv();
                Net.say("j'ai recv");
                if (p == null) {
                    Net.say("Error in recv");
                    continue;
                }
                intake(p);
            }
        });
        listening.start();
        Net.say("[RIPAK] Creation du socket ZOVURI: OK");
        Net.say("[KIV-TCP] Appel de la fonction: kiv_tcp_bind");
        state = WAITING;
        Net.say("[RIPAK] Bind du socket ZOVURI: OK");
        Net.say("[KIV-TCP] Appel de la fonction: kiv_tcp_accept");
        if (Build.LEVEL >= 4) {
            synchronized (open) {
                state = ACCEPTING;
                while (state != ESTABLISHED) open.wait();
            }
        } else {
            seqDist = 0;
            state = ESTABLISHED;
        }
        Net.say("[RIPAK] Accept sur le socket ZOVURI: OK");
        byte[] chaine = new byte[1000];
        Net.say("[RIPAK] Appuyez sur CTRL+C pour quitter ...");
        for (;;) {
            Net.say("[RIPAK] Attente d'une donnee, appel de kiv_recv ...");
            Net.say("[KIV-TCP] Appel de la fonction: kiv_tcp_recv");
            Net.say("procède au app_buffer_get");
            byte[] m = buffer.take();
            int n = Math.min(m.length, chaine.length);
            System.arraycopy(m, 0, chaine, 0, n);
            Net.say("payload récupéré");
            Net.say("[RIPAK] Reception d'un message de taille : " + n);
            int z = 0;
            while (z < chaine.length && chaine[z] != 0) z++;
            Net.sayNoEnd("[RIPAK] Message Recu : " + new String(chaine, 0, z, StandardCharsets.UTF_8));
        }
    }
}
