package com.qarvo.srt.test;

import com.qarvo.kvb.protocol.srt.socket.IntHolder;
import com.qarvo.kvb.protocol.srt.socket.LongHolder;
import com.qarvo.kvb.protocol.srt.socket.SRTNativeAPI;
import com.qarvo.kvb.protocol.srt.socket.StringHolder;
import java.util.concurrent.TimeUnit;

/** SRT numbers and raw-socket helpers for the tests. */
public final class Srt {
    public static final int SRTO_SNDSYN = 1, SRTO_RCVSYN = 2, SRTO_SNDBUF = 5, SRTO_RCVBUF = 6;
    public static final int SRTO_UDP_SNDBUF = 8, SRTO_UDP_RCVBUF = 9, SRTO_SNDTIMEO = 13, SRTO_RCVTIMEO = 14;
    public static final int SRTO_TSBPDMODE = 22, SRTO_LATENCY = 23, SRTO_INPUTBW = 24, SRTO_PASSPHRASE = 26;
    public static final int SRTO_PBKEYLEN = 27, SRTO_TLPKTDROP = 31, SRTO_CONNTIMEO = 36, SRTO_SNDKMSTATE = 40;
    public static final int SRTO_RCVLATENCY = 43, SRTO_PEERLATENCY = 44, SRTO_STREAMID = 46, SRTO_IPV6ONLY = 54;
    public static final int SRTS_LISTENING = 3, SRTS_CONNECTED = 5;
    public static final int KM_UNSECURED = 0, KM_SECURED = 2;

    private Srt() {}

    public static long socket(SRTNativeAPI api, int family) {
        LongHolder h = new LongHolder(-1);
        Check.eq(0L, api.srt_socket(0, family, Bridge.SOCK_DGRAM, 0, h), "srt_socket");
        return h.value;
    }

    public static int getInt(SRTNativeAPI api, long sock, int option) {
        IntHolder h = new IntHolder(-12345);
        api.srt_getsockflag_int(0, sock, option, h);
        return h.value;
    }

    /** A listening socket on host at a free port (retried on a clash); [socket, port]. */
    public static long[] listener(SRTNativeAPI api, String host, int family, boolean callback) throws Exception {
        for (int attempt = 0; attempt < 20; attempt++) {
            long s = socket(api, family);
            int port = Bridge.freePort(family == Bridge.AF_INET6 ? "::1" : "127.0.0.1");
            if (api.srt_bind(0, s, host, port) == 0) {
                int r = callback ? api.srt_listenbacklog(0, s, 16) : api.srt_listen(0, s);
                Check.eq(0, r, "listen");
                return new long[] {s, port};
            }
            api.srt_close(0, s);
        }
        throw new AssertionError("no free port");
    }

    /** Waits (bounded) until a session or raw socket listens. */
    public static void awaitState(SRTNativeAPI api, long sock, int state) throws InterruptedException {
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        while (api.srt_getsockstate(0, sock) != state) {
            if (System.nanoTime() > end) throw new AssertionError("socket " + sock + " never reached state " + state);
            Thread.sleep(5);
        }
    }

    public static long accept(SRTNativeAPI api, long listener) {
        return api.srt_accept(0, listener, new StringHolder(), new IntHolder());
    }

    /** A caller with a short connect time-out, optionally with a passphrase and stream id. */
    public static long caller(SRTNativeAPI api, String passPhrase, String streamId) {
        long c = socket(api, Bridge.AF_INET);
        api.srt_setsockflag_int(0, c, SRTO_CONNTIMEO, 2000);
        if (passPhrase != null) Check.eq(0L, api.srt_setsockflag_string(0, c, SRTO_PASSPHRASE, passPhrase), "passphrase");
        if (streamId != null) Check.eq(0L, api.srt_setsockflag_string(0, c, SRTO_STREAMID, streamId), "stream id");
        return c;
    }

    public static byte[] pattern(int length, int seed) {
        byte[] b = new byte[length];
        for (int i = 0; i < length; i++) b[i] = (byte) (i * 31 + seed * 7 + 1);
        return b;
    }
}
