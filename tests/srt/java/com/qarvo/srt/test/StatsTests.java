package com.qarvo.srt.test;

import static com.qarvo.srt.test.Check.eq;
import static com.qarvo.srt.test.Check.test;
import static com.qarvo.srt.test.Check.yes;

import com.qarvo.kvb.protocol.srt.socket.SRTNativeAPI;
import com.qarvo.kvb.protocol.srt.socket.SRTNativeTraceStats;
import java.lang.reflect.Field;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;

/** srt_bistats into SRTNativeTraceStats. */
public final class StatsTests {
    public static void main(String[] args) {
        System.exit(run(args));
    }

    public static int run(String[] args) {
        Bridge.load();
        test("before nativeInitialize srt_bistats gives -1 and writes nothing", StatsTests::beforeInitialize);
        SRTNativeAPI api = Bridge.api();
        test("counters match the messages sent; clear resets the interval counters", () -> counters(api));
        test("socket 0 and a null object give -1", () -> badArguments(api));
        test("a closed socket gives 0 and zeros", () -> closedSocket(api));
        test("nativeInitialize again while other threads read statistics: every read succeeds",
                () -> initializeWhileReading(api));
        test("a statistics class without pktRcvBelated", StatsTests::variantClass);
        return Check.finish();
    }

    static void fill(SRTNativeTraceStats s, long v) throws Exception {
        for (Field f : SRTNativeTraceStats.class.getFields()) {
            if (f.getType() == long.class) f.setLong(s, v);
            else if (f.getType() == int.class) f.setInt(s, (int) v);
            else f.setDouble(s, v);
        }
    }

    static void allEqual(SRTNativeTraceStats s, double v) throws Exception {
        for (Field f : SRTNativeTraceStats.class.getFields()) {
            eq(v, ((Number) f.get(s)).doubleValue(), f.getName());
        }
    }

    static void initializeWhileReading(SRTNativeAPI api) throws Exception {
        long sock = Srt.socket(api, Bridge.AF_INET);
        java.util.concurrent.atomic.AtomicBoolean running = new java.util.concurrent.atomic.AtomicBoolean(true);
        java.util.concurrent.atomic.AtomicLong reads = new java.util.concurrent.atomic.AtomicLong();
        java.util.concurrent.atomic.AtomicLong refused = new java.util.concurrent.atomic.AtomicLong();
        Thread[] readers = new Thread[3];
        for (int t = 0; t < readers.length; t++) {
            readers[t] = new Thread(() -> {
                SRTNativeTraceStats s = new SRTNativeTraceStats();
                while (running.get()) {
                    if (api.srt_bistats(0, sock, s, 0, 0) != 0) refused.incrementAndGet();
                    reads.incrementAndGet();
                }
            });
            readers[t].start();
        }
        int initializations = 300;
        try {
            while (reads.get() < 1000) Thread.sleep(1);
            for (int i = 0; i < initializations; i++) api.nativeInitialize();
        } finally {
            running.set(false);
            for (Thread t : readers) t.join(10000);
            for (int i = 0; i < initializations; i++) api.nativeShutdown();  // the library stays started
            api.srt_close(0, sock);
        }
        eq(0L, refused.get(), "reads refused while the field cache was filled again (of " + reads.get() + ")");
    }

    static void beforeInitialize() throws Exception {
        SRTNativeAPI fresh = new SRTNativeAPI();
        SRTNativeTraceStats s = new SRTNativeTraceStats();
        fill(s, 5);
        eq(-1L, fresh.srt_bistats(0, 123, s, 0, 0), "result");
        allEqual(s, 5);
    }

    static void counters(SRTNativeAPI api) throws Exception {
        long[] l = Srt.listener(api, "127.0.0.1", Bridge.AF_INET, false);
        long c = Srt.caller(api, null, null);
        api.srt_setsockflag_int(0, c, Srt.SRTO_LATENCY, 20);
        CompletableFuture<Long> a = CompletableFuture.supplyAsync(() -> Srt.accept(api, l[0]));
        eq(0L, api.srt_connect(0, c, "127.0.0.1", (int) l[1]), "connect");
        long r = a.get(10, TimeUnit.SECONDS);
        api.srt_setsockflag_int(0, r, Srt.SRTO_RCVTIMEO, 5000);
        try {
            final int n = 50;
            byte[] buf = new byte[1316];
            for (int i = 0; i < n; i++) {
                eq(1316L, api.srt_send(0, c, Srt.pattern(1316, i), 0, 1316), "send " + i);
                eq(1316, api.srt_recv(0, r, buf, buf.length), "receive " + i);
            }
            SRTNativeTraceStats s = new SRTNativeTraceStats();
            eq(0L, api.srt_bistats(0, c, s, 1, 0), "sender stats");
            eq((long) n, s.pktSentTotal - s.pktRetransTotal, "data packets sent");
            // SRT counts each packet with its headers: 16 bytes of SRT, 28 of UDP over IPv4
            eq((long) n * (1316 + 44), s.byteSentTotal - s.byteRetransTotal, "bytes sent");
            eq((long) n, s.pktSent - s.pktRetrans, "interval count before the clear");
            yes(s.msTimeStamp > 0, "time stamp");
            eq(Srt.getInt(api, c, Srt.SRTO_SNDBUF), s.szSndBuf, "szSndBuf is SRTO_SNDBUF");
            eq(Srt.getInt(api, c, Srt.SRTO_RCVBUF), s.szRcvBuf, "szRcvBuf is SRTO_RCVBUF");
            yes(s.szSndBuf > 0, "send buffer size");
            yes(s.byteMSS == 1500, "MSS " + s.byteMSS);
            eq(0L, api.srt_bistats(0, c, s, 0, 0), "after the clear");
            eq(0L, s.pktSent, "interval counter cleared");
            eq((long) n, s.pktSentTotal - s.pktRetransTotal, "totals kept");
            SRTNativeTraceStats rs = new SRTNativeTraceStats();
            eq(0L, api.srt_bistats(0, r, rs, 0, 1), "receiver stats");
            yes(rs.pktRecvTotal >= n, "received packets " + rs.pktRecvTotal);
            yes(rs.byteRecvTotal >= (long) n * 1316, "received bytes " + rs.byteRecvTotal);
        } finally {
            api.srt_close(0, r);
            api.srt_close(0, c);
            api.srt_close(0, l[0]);
        }
    }

    static void badArguments(SRTNativeAPI api) throws Exception {
        SRTNativeTraceStats s = new SRTNativeTraceStats();
        fill(s, 3);
        eq(-1L, api.srt_bistats(0, 0, s, 0, 0), "socket 0");
        eq(-1L, api.srt_bistats(0, -4, s, 0, 0), "socket -4");
        allEqual(s, 3);
        long sock = Srt.socket(api, Bridge.AF_INET);
        try {
            eq(-1L, api.srt_bistats(0, sock, null, 0, 0), "null object");
        } finally {
            api.srt_close(0, sock);
        }
    }

    static void closedSocket(SRTNativeAPI api) throws Exception {
        long sock = Srt.socket(api, Bridge.AF_INET);
        api.srt_close(0, sock);
        SRTNativeTraceStats s = new SRTNativeTraceStats();
        fill(s, 7);
        eq(0L, api.srt_bistats(0, sock, s, 0, 0), "result");
        allEqual(s, 0);
    }

    static void variantClass() throws Exception {
        String variant = Bridge.property("qarvo.srt.variant.classes");
        Child child = Child.run(variant + java.io.File.pathSeparator + Child.defaultClassPath(),
                "com.qarvo.srt.test.StatsVariantChild");
        eq(0, child.exitCode, "child exit code; output " + child.lines);
        yes(child.lines.contains("JNI:ERROR:getStatsFields: Field missing: pktRcvBelated"), "the line: " + child.lines);
        yes(child.lines.contains("nativeInitialize raised java.lang.NoSuchFieldError"), "pending error: " + child.lines);
        yes(child.lines.contains("srt_bistats -1"), "bistats: " + child.lines);
    }
}
