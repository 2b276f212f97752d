/* A student's KIV-TCP in Java, written from the protocol's rules for the
 * conformance kit's tests: the network layer shared by Client and Server.
 * One UDP socket per process, a 15-byte little-endian header then the
 * payload, and the simulated loss: the C library's rand() never seeded
 * (glibc's TYPE_3 additive generator from seed 1: 1804289383, 846930886,
 * 1681692777, ...), a datagram lost when its draw is at most the threshold.
 * Build holds what the build chose: the level, the period, the fault. */
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.PrintStream;
import java.net.DatagramPacket;
import java.net.DatagramSocket;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.charset.StandardCharsets;

final class Net {
    static final int HEADER = 15;
    static final long NO_NUMBER = 0xFFFFFFFFL;
    static final PrintStream out = new PrintStream(new FileOutputStream(FileDescriptor.out), true, StandardCharsets.UTF_8);

    static final class Pdu {
        int sport, dport;
        long seq, ackNum;
        int syn, ack, fin;
        byte[] data = new byte[0];

        Pdu(int sport, int dport, long seq, long ackNum, int syn, int ack, byte[] data) {
            this.sport = sport;
            this.dport = dport;
            this.seq = seq;
            this.ackNum = ackNum;
            this.syn = syn;
            this.ack = ack;
            this.data = data;
        }

        Pdu() {
        }
    }

    /* glibc's random_r, TYPE_3: degree 31, separation 3, seeded by a
     * Park-Miller sequence, the first 310 outputs thrown away. */
    static final class GlibcRand {
        private final int[] r = new int[34];
        private int k;

        GlibcRand(int seed) {
            r[0] = seed == 0 ? 1 : seed;
            for (int i = 1; i < 31; i++) {
                long v = (16807L * r[i - 1]) % 2147483647L;
                if (v < 0) v += 2147483647L;
                r[i] = (int) v;
            }
            for (int i = 31; i < 34; i++) r[i] = r[i - 31];
            k = 34;
            for (int i = 0; i < 310; i++) step();
        }

        private int step() {
            int v = r[(k - 31) % 34] + r[(k - 3) % 34];
            r[k % 34] = v;
            k++;
            return v;
        }

        int next() {
            return step() >>> 1;
        }
    }

    private static DatagramSocket socket;
    private static InetSocketAddress peer;
    private static final GlibcRand rand = new GlibcRand(1);
    private static final java.util.Random javaRandom = new java.util.Random(1);
    static final int lossRate = 50;

    static synchronized void say(String line) {
        out.print(line + "\n");
    }

    static synchronized void sayNoEnd(String text) {
        out.print(text);
        out.flush();
    }

    static boolean open(int localPort, int peerPort) {
        try {
            peer = new InetSocketAddress(InetAddress.getByName("localhost"), peerPort);
            socket = new DatagramSocket(null);
            socket.bind(new InetSocketAddress(localPort));
            return true;
        } catch (Exception e) {
            return false;
        }
    }

    private static int draw() {
        if (Build.FAULT.equals("java_random")) return javaRandom.nextInt(Integer.MAX_VALUE);
        synchronized (rand) {
            return rand.next();
        }
    }

    static synchronized int send(Pdu p) {
        byte[] buf = new byte[HEADER + p.data.length];
        put16(buf, 0, p.sport);
        put16(buf, 2, p.dport);
        put32(buf, 4, p.seq);
        put32(buf, 8, p.ackNum);
        buf[12] = (byte) p.syn;
        buf[13] = (byte) p.ack;
        buf[14] = (byte) p.fin;
        System.arraycopy(p.data, 0, buf, HEADER, p.data.length);
        int threshold = (int) Math.round((double) (float) lossRate / 100.0 * 2147483647.0);
        if (draw() > threshold) {
            try {
                socket.send(new DatagramPacket(buf, buf.length, peer));
            } catch (Exception e) {
                return -1;
            }
        } else {
            say("[ZOVURI-CORE] Perte du paquet");
        }
        return p.data.length;
    }

    /* One datagram as a PDU, or null when the receive failed. */
    static Pdu recv() {
        byte[] buf = new byte[HEADER + 1485];
        DatagramPacket d = new DatagramPacket(buf, buf.length);
        Pdu p = null;
        try {
            socket.receive(d);
            if (d.getLength() >= HEADER) {
                p = new Pdu();
                p.sport = get16(buf, 0);
                p.dport = get16(buf, 2);
                p.seq = get32(buf, 4);
                p.ackNum = get32(buf, 8);
                p.syn = buf[12] & 255;
                p.ack = buf[13] & 255;
                p.fin = buf[14] & 255;
                p.data = java.util.Arrays.copyOfRange(buf, HEADER, d.getLength());
            }
        } catch (Exception e) {
            p = null;
        }
        say("debug : 169");
        return p;
    }

    static synchronized void dump(Pdu p, String title) {
        StringBuilder b = new StringBuilder();
        b.append("------------------------------------------\n").append(title).append('\n');
        b.append("ACK Flag: ").append(p.ack).append("\nFIN Flag: ").append(p.fin).append("\nSYN Flag: ").append(p.syn);
        b.append("\nSource Port: ").append(p.sport).append("\nDestination Port: ").append(p.dport);
        b.append("\nSequence Number: ").append(p.seq).append("\nAcknowledgment Number: ").append(p.ackNum);
        b.append("\nPayload Size: ").append(p.data.length).append('\n');
        if (p.data.length == 0) {
            b.append("Payload Data is NULL\n");
        } else {
            int n = 0;
            while (n < p.data.length && p.data[n] != 0) n++;
            b.append("Payload Data: ").append(new String(p.data, 0, n, StandardCharsets.UTF_8)).append('\n');
        }
        b.append("----------------------------------\n");
        out.print(b);
    }

    static void sleepUs(long us) {
        try {
            Thread.sleep(us / 1000, (int) (us % 1000) * 1000);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    private static void put16(byte[] b, int at, int v) {
        b[at] = (byte) v;
        b[at + 1] = (byte) (v >> 8);
    }

    private static void put32(byte[] b, int at, long v) {
        for (int i = 0; i < 4; i++) b[at + i] = (byte) (v >> (8 * i));
    }

    private static int get16(byte[] b, int at) {
        return (b[at] & 255) | (b[at + 1] & 255) << 8;
    }

    private static long get32(byte[] b, int at) {
        long v = 0;
        for (int i = 0; i < 4; i++) v |= (long) (b[at + i] & 255) << (8 * i);
        return v;
    }
}
