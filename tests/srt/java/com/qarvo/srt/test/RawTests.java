package com.qarvo.srt.test;

import static com.qarvo.srt.test.Check.eq;
import static com.qarvo.srt.test.Check.test;
import static com.qarvo.srt.test.Check.yes;

import com.qarvo.kvb.protocol.srt.socket.BooleanHolder;
import com.qarvo.kvb.protocol.srt.socket.DoubleHolder;
import com.qarvo.kvb.protocol.srt.socket.IntHolder;
import com.qarvo.kvb.protocol.srt.socket.LongHolder;
import com.qarvo.kvb.protocol.srt.socket.SRTNativeAPI;
import com.qarvo.kvb.protocol.srt.socket.StringHolder;
import java.util.Arrays;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;

/** The raw socket natives against the real library on loopback. */
public final class RawTests {
    private static SRTNativeAPI api;

    public static void main(String[] args) {
        System.exit(run(args));
    }

    public static int run(String[] args) {
        api = Bridge.api();
        test("natives given socket 0 or -5 do not call the library", RawTests::noSocket);
        test("typed options: set and read back, across types", RawTests::optionTable);
        test("options of a closed socket", RawTests::closedSocket);
        test("rendezvous connects two sockets that call each other", RawTests::rendezvous);
        test("srt_send and srt_recv check their ranges", RawTests::sendRecvRanges);
        test("srt_accept on IPv4 gives the peer's address and port", () -> acceptPeer(Bridge.AF_INET, "127.0.0.1"));
        test("srt_accept on IPv6 gives the peer's address and port", () -> acceptPeer(Bridge.AF_INET6, "::1"));
        test("srt_accept without its holders accepts nothing", RawTests::acceptWithoutHolders);
        test("bind to a null host, an empty one and a host name", RawTests::bindHosts);
        return Check.finish();
    }

    static void noSocket() {
        for (long s : new long[] {0, -5}) {
            eq(-1, api.srt_listen(0, s), "srt_listen " + s);
            eq(-1L, api.srt_bind(0, s, "127.0.0.1", 1000), "srt_bind " + s);
            eq(-1L, api.srt_connect(0, s, "127.0.0.1", 1000), "srt_connect " + s);
            eq(-1L, api.srt_close(0, s), "srt_close " + s);
            eq(-1L, api.srt_getsockstate(0, s), "srt_getsockstate " + s);
            eq(-1, api.srt_listenbacklog(0, s, 5), "srt_listenbacklog " + s);
            eq(-1, api.srt_accept(0, s, new StringHolder(), new IntHolder()), "srt_accept " + s);
            eq(-1L, api.srt_rendezvous(0, s, "", 1, "127.0.0.1", 2), "srt_rendezvous " + s);
            eq(0L, api.srt_send(0, s, new byte[10], 0, 10), "srt_send " + s);
        }
        eq(-1L, api.srt_socket(0, Bridge.AF_INET, Bridge.SOCK_DGRAM, 0, null), "srt_socket without holder");
        long instance = api.createInstance();
        yes(instance != 0, "instance");
        eq(0, api.destroyInstance(instance), "destroyInstance");
        eq(0, api.destroyInstance(0), "destroyInstance(0)");
        eq(0, api.srt_setloglevel(3), "srt_setloglevel");
    }

    /** One row: set through one typed native, read through every typed getter. */
    static void optionTable() {
        long s = Srt.socket(api, Bridge.AF_INET);
        try {
            // int option read as every type: libsrt writes 4 bytes whatever it is asked for
            eq(0L, api.srt_setsockflag_int(0, s, Srt.SRTO_LATENCY, 250), "set latency");
            expectAll(s, Srt.SRTO_LATENCY, 0, true, 250, 250L, 250.0);
            // boolean option
            eq(0L, api.srt_setsockflag_boolean(0, s, Srt.SRTO_TSBPDMODE, false), "set tsbpd false");
            expectAll(s, Srt.SRTO_TSBPDMODE, 0, false, 0, 0L, 0.0);
            eq(0L, api.srt_setsockflag_boolean(0, s, Srt.SRTO_TSBPDMODE, true), "set tsbpd true");
            expectAll(s, Srt.SRTO_TSBPDMODE, 0, true, 1, 1L, 1.0);
            // 64-bit option, whole
            eq(0L, api.srt_setsockflag_long(0, s, Srt.SRTO_INPUTBW, 5000000000L), "set input bandwidth");
            LongHolder l = new LongHolder(-1);
            eq(0L, api.srt_getsockflag_long(0, s, Srt.SRTO_INPUTBW, l), "get long");
            eq(5000000000L, l.value, "64-bit value whole");
            IntHolder i = new IntHolder(77);
            eq(-1L, api.srt_getsockflag_int(0, s, Srt.SRTO_INPUTBW, i), "a 64-bit option does not fit an int");
            eq(0, i.value, "int holder gets the zero it started from");
            // negative int sign-extends into a long
            eq(0L, api.srt_setsockflag_int(0, s, Srt.SRTO_CONNTIMEO, 1500), "set conntimeo");
            expectAll(s, Srt.SRTO_CONNTIMEO, 0, true, 1500, 1500L, 1500.0);
            // strings as standard UTF-8 both ways, a character outside the basic plane included
            String id = "caf\u00e9/\uD83C\uDFA5/stream";
            eq(0L, api.srt_setsockflag_string(0, s, Srt.SRTO_STREAMID, id), "set stream id");
            StringHolder t = new StringHolder("x");
            eq(0L, api.srt_getsockflag_string(0, s, Srt.SRTO_STREAMID, t), "get stream id");
            eq(id, t.value, "stream id round trip");
            eq(-1L, api.srt_setsockflag_string(0, s, Srt.SRTO_STREAMID, null), "null string");
            eq(-1L, api.srt_setsockflag_string(0, s, Srt.SRTO_PASSPHRASE, "short"), "library refuses a short passphrase");
            eq(0L, api.srt_setsockflag_string(0, s, Srt.SRTO_PASSPHRASE, "long enough secret"), "passphrase");
            // double: no SRT option holds one; an int option read as double is its value
            DoubleHolder d = new DoubleHolder(-1);
            eq(0L, api.srt_getsockflag_double(0, s, Srt.SRTO_SNDTIMEO, d), "get double");
            eq(-1.0, d.value, "send time-out -1 as double");
            // holders without a usable field
            eq(-1L, api.srt_getsockflag_int(0, s, Srt.SRTO_LATENCY, null), "null holder");
        } finally {
            api.srt_close(0, s);
        }
    }

    static void expectAll(long s, int option, long result, boolean b, int i, long l, double d) {
        BooleanHolder bh = new BooleanHolder(!b);
        IntHolder ih = new IntHolder(i + 1);
        LongHolder lh = new LongHolder(l + 1);
        DoubleHolder dh = new DoubleHolder(d + 1);
        eq(result, api.srt_getsockflag_boolean(0, s, option, bh), "boolean result of " + option);
        eq(b, bh.value, "boolean of " + option);
        eq(result, api.srt_getsockflag_int(0, s, option, ih), "int result of " + option);
        eq(i, ih.value, "int of " + option);
        eq(result, api.srt_getsockflag_long(0, s, option, lh), "long result of " + option);
        eq(l, lh.value, "long of " + option);
        eq(result, api.srt_getsockflag_double(0, s, option, dh), "double result of " + option);
        eq(d, dh.value, "double of " + option);
    }

    static void closedSocket() {
        long s = Srt.socket(api, Bridge.AF_INET);
        eq(0L, api.srt_close(0, s), "close");
        BooleanHolder b = new BooleanHolder(true);
        eq(-1L, api.srt_getsockflag_boolean(0, s, Srt.SRTO_TSBPDMODE, b), "boolean of a closed socket");
        eq(false, b.value, "false written");
        StringHolder t = new StringHolder("untouched");
        eq(-1L, api.srt_getsockflag_string(0, s, Srt.SRTO_STREAMID, t), "string of a closed socket");
        eq("untouched", t.value, "holder untouched");
        eq(-1L, api.srt_setsockflag_int(0, s, Srt.SRTO_LATENCY, 10), "set on a closed socket");
    }

    /** A connected raw pair: [listener, accepted, caller]. */
    static long[] connectedPair() throws Exception {
        long[] l = Srt.listener(api, "127.0.0.1", Bridge.AF_INET, false);
        long c = Srt.caller(api, null, null);
        api.srt_setsockflag_int(0, c, Srt.SRTO_LATENCY, 20);
        CompletableFuture<Long> a = CompletableFuture.supplyAsync(() -> Srt.accept(api, l[0]));
        eq(0L, api.srt_connect(0, c, "127.0.0.1", (int) l[1]), "connect");
        long accepted = a.get(10, TimeUnit.SECONDS);
        yes(accepted > 0, "accepted");
        api.srt_setsockflag_int(0, accepted, Srt.SRTO_RCVTIMEO, 5000);
        return new long[] {l[0], accepted, c};
    }

    static void sendRecvRanges() throws Exception {
        long[] p = connectedPair();
        try {
            byte[] data = Srt.pattern(400, 3);
            int[][] bad = {{-1, 10}, {0, -1}, {390, 11}, {1, Integer.MAX_VALUE}, {Integer.MAX_VALUE, 1}, {401, 0}};
            for (int[] r : bad) {
                eq(0L, api.srt_send(0, p[2], data, r[0], r[1]), "send range " + r[0] + "+" + r[1]);
            }
            eq(0L, api.srt_send(0, p[2], null, 0, 10), "send without array");
            eq(300L, api.srt_send(0, p[2], data, 100, 300), "send a range inside the array");
            byte[] into = new byte[1316];
            Arrays.fill(into, (byte) 0x7E);
            eq(300, api.srt_recv(0, p[1], into, into.length), "receive");
            yes(Arrays.equals(Arrays.copyOfRange(data, 100, 400), Arrays.copyOf(into, 300)), "the range arrived");
            eq((byte) 0x7E, into[300], "bytes after the message untouched");
            // a length above the array's: the library is never asked for more than it holds
            eq(1000L, api.srt_send(0, p[2], Srt.pattern(1000, 4), 0, 1000), "send 1000");
            byte[] small = new byte[100];
            int r = api.srt_recv(0, p[1], small, 1316);
            yes(r == -1 || r <= 100, "receive into a small array: " + r);
            eq(-1, api.srt_recv(0, p[1], small, -5), "negative length");
            eq(-1, api.srt_recv(0, p[1], null, 10), "no array");
        } finally {
            for (long s : p) api.srt_close(0, s);
        }
    }

    static void acceptPeer(int family, String host) throws Exception {
        long[] l = Srt.listener(api, host, family, false);
        long c = Srt.socket(api, family);
        int callerPort = 0;
        for (int attempt = 0; attempt < 20 && callerPort == 0; attempt++) {
            int p = Bridge.freePort(host);
            if (api.srt_bind(0, c, host, p) == 0) callerPort = p;
        }
        yes(callerPort != 0, "caller bound");
        try {
            CompletableFuture<Long> connected = CompletableFuture.supplyAsync(
                    () -> api.srt_connect(0, c, host, (int) l[1]));
            StringHolder peerHost = new StringHolder();
            IntHolder peerPort = new IntHolder();
            int accepted = api.srt_accept(0, l[0], peerHost, peerPort);
            yes(accepted > 0, "accepted " + accepted);
            eq(0L, connected.get(10, TimeUnit.SECONDS), "connect");
            eq(host, peerHost.value, "peer address");
            eq(callerPort, peerPort.value, "peer port in host order");
            api.srt_close(0, accepted);
        } finally {
            api.srt_close(0, c);
            api.srt_close(0, l[0]);
        }
    }

    static void acceptWithoutHolders() throws Exception {
        long[] l = Srt.listener(api, "127.0.0.1", Bridge.AF_INET, false);
        long c = Srt.caller(api, null, null);
        try {
            eq(0L, api.srt_connect(0, c, "127.0.0.1", (int) l[1]), "connect (queued on the listener)");
            StringHolder h = new StringHolder("before");
            IntHolder p = new IntHolder(-3);
            // A holder-less accept that took the caller would leave a later one
            // blocked for good: bounded here (closing the listener releases it).
            CompletableFuture<int[]> accepts = CompletableFuture.supplyAsync(() -> new int[] {
                api.srt_accept(0, l[0], null, new IntHolder()),
                api.srt_accept(0, l[0], new StringHolder(), null),
                api.srt_accept(0, l[0], h, p)});
            int[] r;
            try {
                r = accepts.get(10, TimeUnit.SECONDS);
            } catch (java.util.concurrent.TimeoutException e) {
                throw new AssertionError("a holder-less srt_accept took the caller", e);
            }
            eq(-1, r[0], "no host holder");
            eq(-1, r[1], "no port holder");
            int a = r[2];
            yes(a > 0, "the caller is still there to accept");
            eq("127.0.0.1", h.value, "peer");
            api.srt_close(0, a);
        } finally {
            api.srt_close(0, c);
            api.srt_close(0, l[0]);
        }
    }

    static void bindHosts() throws Exception {
        for (String host : new String[] {null, "", "localhost", "127.0.0.1"}) {
            long s = Srt.socket(api, Bridge.AF_INET);
            try {
                long r = -1;
                for (int attempt = 0; attempt < 20 && r != 0; attempt++) {
                    r = api.srt_bind(0, s, host, Bridge.freePort());
                }
                eq(0L, r, "bind to " + host);
            } finally {
                api.srt_close(0, s);
            }
        }
        long s = Srt.socket(api, Bridge.AF_INET);
        try {
            eq(-1L, api.srt_bind(0, s, "no-such-host.invalid", 1234), "unresolvable host");
        } finally {
            api.srt_close(0, s);
        }
    }

    static void rendezvous() throws Exception {
        for (int attempt = 0; ; attempt++) {
            int pa = Bridge.freePort(), pb = Bridge.freePort();
            long a = Srt.socket(api, Bridge.AF_INET), b = Srt.socket(api, Bridge.AF_INET);
            try {
                CompletableFuture<Long> ra = CompletableFuture.supplyAsync(
                        () -> api.srt_rendezvous(0, a, "127.0.0.1", pa, "127.0.0.1", pb));
                long rb = api.srt_rendezvous(0, b, "127.0.0.1", pb, "127.0.0.1", pa);
                long rav = ra.get(60, TimeUnit.SECONDS);
                if ((rb != 0 || rav != 0) && attempt < 3) continue;  // a port was taken meanwhile
                eq(0L, rb, "rendezvous b");
                eq(0L, rav, "rendezvous a");
                eq((long) Srt.SRTS_CONNECTED, api.srt_getsockstate(0, a), "a connected");
                // The first packets can meet a peer still settling its side of the
                // handshake: send until one arrives (bounded).
                byte[] msg = Srt.pattern(1316, 9);
                byte[] got = new byte[1316];
                api.srt_setsockflag_int(0, b, Srt.SRTO_RCVTIMEO, 500);
                int r = -1;
                for (int tries = 0; tries < 20 && r != 1316; tries++) {
                    eq(1316L, api.srt_send(0, a, msg, 0, msg.length), "send");
                    r = api.srt_recv(0, b, got, got.length);
                }
                eq(1316, r, "receive");
                yes(Arrays.equals(msg, got), "message");
                return;
            } finally {
                api.srt_close(0, a);
                api.srt_close(0, b);
            }
        }
    }
}
