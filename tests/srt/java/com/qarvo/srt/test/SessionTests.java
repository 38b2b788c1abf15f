package com.qarvo.srt.test;

import static com.qarvo.kvb.protocol.srt.model.SRTSessionNative.*;
import static com.qarvo.srt.test.Check.eq;
import static com.qarvo.srt.test.Check.test;
import static com.qarvo.srt.test.Check.yes;

import com.qarvo.kvb.protocol.srt.socket.SRTNativeAPI;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;

/** The session natives over real SRT sockets on loopback. */
public final class SessionTests {
    private static final int MESSAGE = 1316;
    private static SRTNativeAPI api;

    public static void main(String[] args) {
        System.exit(run(args));
    }

    public static int run(String[] args) {
        Bridge.load();
        test("version text before any session", () ->
                eq("Quorvane SRT Implementation 3.0, SRT version 1.5.1", srtGetNativeVersion(), "version"));
        api = Bridge.api();
        test("a new session has the defaults", SessionTests::defaults);
        test("handle 0 gives the no-session values and does nothing", SessionTests::handleZero);
        test("texts are stored as the low byte of each character and read back as Latin-1", SessionTests::texts);
        test("getData of a new session is 1316 zero bytes, also on reused memory", SessionTests::zeroedBuffers);
        test("setData refuses bad lengths and arrays and keeps the earlier data", SessionTests::setDataRules);
        test("time-outs, latency and buffers read back from the socket", SessionTests::optionsOnSocket);
        test("openListenSocket accepts an openSendSocket caller; 1316-byte messages arrive in order",
                () -> flow(false, null, null, true));
        test("openListenSocket2 accepts an openSendSocket caller; 1316-byte messages arrive in order",
                () -> flow(true, null, null, true));
        test("the right passphrase on both ends connects and carries data",
                () -> flow(false, "correct horse battery", "correct horse battery", true));
        test("a wrong passphrase does not connect",
                () -> flow(false, "listener-secret-1", "caller-secret-22", false));
        test("a caller without the listener's passphrase does not connect",
                () -> flow(false, "listener-secret-1", null, false));
        test("openListenSocket2 with a passphrase accepts a caller with it",
                () -> flow(true, "second-listener-secret", "second-listener-secret", true));
        test("openListenSocket2 with a passphrase refuses a caller without it",
                () -> flow(true, "second-listener-secret", null, false));
        test("openListenSocket2 with a passphrase refuses a wrong one",
                () -> flow(true, "second-listener-secret", "another-secret-22", false));
        test("a too-short passphrase fails the caller's flow at once", SessionTests::shortPassCaller);
        test("a too-short passphrase fails the listener's flow at once", SessionTests::shortPassListener);
        test("the listener gives up after its port time-out", SessionTests::listenerTimeout);
        test("a port above 65535 uses its low 16 bits", SessionTests::portLowBits);
        test("exact trace lines with the debug flag, never the passphrase", SessionTests::traceLines);
        return Check.finish();
    }

    static void defaults() {
        long h = createInstance();
        yes(h != 0, "handle");
        try {
            eq(-1, getPort(h), "port");
            eq(5000, getPortTimeout(h), "port time-out");
            eq(-1, getKeyLength(h), "key length");
            eq(400, getTSBPDDelay(h), "latency");
            eq(true, getDropMode(h), "drop mode");
            eq(false, getDebug(h), "debug");
            eq(-1, getSocket(h), "socket");
            eq(-1, getSocketType(h), "socket type");
            eq("", getIPAddress(h), "address");
            eq("", getPassPhrase(h), "passphrase");
        } finally {
            eq(1, destroyInstance(h), "destroy");
        }
    }

    static void handleZero() {
        eq(-1, destroyInstance(0), "destroyInstance");
        eq(false, getDebug(0), "getDebug");
        eq(false, getDropMode(0), "getDropMode");
        eq(-1, getTSBPDDelay(0), "getTSBPDDelay");
        eq(-1, getSocketType(0), "getSocketType");
        eq(-1, getSocket(0), "getSocket");
        eq("", getIPAddress(0), "getIPAddress");
        eq(-1, getKeyLength(0), "getKeyLength");
        eq(-1, getPort(0), "getPort");
        eq(-1, getPortTimeout(0), "getPortTimeout");
        eq("", getPassPhrase(0), "getPassPhrase");
        eq(-1, openListenSocket(0), "openListenSocket");
        eq(-1, openSendSocket(0), "openSendSocket");
        eq(-1, openListenSocket2(0), "openListenSocket2");
        eq(0, receiveData(0), "receiveData");
        eq(0, sendData(0), "sendData");
        yes(Arrays.equals(new byte[MESSAGE], getData(0)), "getData: 1316 zero bytes");
        eq(0, srtStartUp(), "srtStartUp");
        setDebug(0, true);
        setDropMode(0, false);
        setTSBPDDelay(0, 1);
        setSocketType(0, 1);
        createSocket(0);
        setIPAddress(0, "1.2.3.4");
        setKeyLength(0, 16);
        setPort(0, 1);
        setPortTimeout(0, 1);
        setPassPhrase(0, "0123456789");
        setData(0, new byte[10], 10);
        setData(0, null, 10);
        closeSocket(0);
        setSendBufferSize(0, 1);
        setReceiveBufferSize(0, 1);
        setSendUDPBufferSize(0, 1);
        setReceiveUDPBufferSize(0, 1);
    }

    static void texts() {
        long h = createInstance();
        try {
            setIPAddress(h, "10.0.0.1");
            eq("10.0.0.1", getIPAddress(h), "plain address");
            setIPAddress(h, "\u0131\u0130.\u0100");  // low bytes 0x31 0x30 '.' 0x00
            eq("10.\u0000", getIPAddress(h), "low byte of each character");
            setIPAddress(h, "caf\u00e9");
            eq("caf\u00e9", getIPAddress(h), "Latin-1 byte read back as the same character");
            setIPAddress(h, "");
            eq("", getIPAddress(h), "empty clears");
            setPassPhrase(h, "first-passphrase");
            setPassPhrase(h, "");
            eq("first-passphrase", getPassPhrase(h), "empty passphrase keeps the stored one");
            setPassPhrase(h, null);
            eq("first-passphrase", getPassPhrase(h), "null passphrase keeps the stored one");
            setPassPhrase(h, "second-passphrase");
            eq("second-passphrase", getPassPhrase(h), "replaced");
            setPassPhrase(h, "pass\u00e9phrase-\u20ac");  // stored as the bytes E9 and AC
            eq("pass\u00e9phrase-\u00ac", getPassPhrase(h), "passphrase bytes read back as Latin-1");
        } finally {
            destroyInstance(h);
        }
    }

    static void zeroedBuffers() throws Exception {
        // Dirty the heap with received messages, then make new sessions on it.
        for (int round = 0; round < 3; round++) {
            Pair p = Pair.open(false, null, null);
            byte[] msg = Session.filled(0x5A);
            setData(p.caller, msg, MESSAGE);
            eq(MESSAGE, sendData(p.caller), "send");
            eq(MESSAGE, receiveData(p.listener), "receive");
            p.close();
            for (int i = 0; i < 8; i++) {
                long h = createInstance();
                yes(Arrays.equals(new byte[MESSAGE], getData(h)), "getData of a new session is zero");
                destroyInstance(h);
            }
        }
    }

    static void setDataRules() throws Exception {
        Pair p = Pair.open(false, null, null);
        try {
            byte[] first = Session.filled(0x11);
            setData(p.caller, first, 100);
            setData(p.caller, new byte[1400], 1317);   // refused: too large
            setData(p.caller, new byte[1400], -1);     // refused: negative
            setData(p.caller, new byte[10], 100);      // refused: beyond the array
            setData(p.caller, null, 50);               // refused: no array
            eq(100, sendData(p.caller), "the earlier data and length are sent");
            eq(100, receiveData(p.listener), "received length");
            yes(Arrays.equals(Arrays.copyOf(first, 100), Arrays.copyOf(getData(p.listener), 100)), "earlier data");
            byte[] full = Session.filled(0x22);
            setData(p.caller, full, MESSAGE);
            eq(MESSAGE, sendData(p.caller), "1316 bytes accepted");
            eq(MESSAGE, receiveData(p.listener), "received 1316");
            yes(Arrays.equals(full, getData(p.listener)), "full message");
            byte[] small = Session.filled(0x33);
            setData(p.caller, small, 200);
            eq(200, sendData(p.caller), "200 bytes");
            eq(200, receiveData(p.listener), "received 200");
            byte[] got = getData(p.listener);
            eq(MESSAGE, got.length, "getData is always 1316 bytes");
            yes(Arrays.equals(Arrays.copyOf(small, 200), Arrays.copyOf(got, 200)), "first 200 bytes are the message");
        } finally {
            p.close();
        }
    }

    static void optionsOnSocket() {
        int[][] cases = {  // port time-out, latency, expected time-out
            {999, -1, 0}, {5000, 0, 5000}, {2500, 250, 2000}};
        for (int[] c : cases) {
            long h = createInstance();
            try {
                setPortTimeout(h, c[0]);
                setTSBPDDelay(h, c[1]);
                setDropMode(h, c[1] != 0);
                setSendUDPBufferSize(h, 300000);
                setReceiveUDPBufferSize(h, 400000);
                createSocket(h);
                long s = getSocket(h);
                yes(s > 0, "socket made");
                eq(c[2], Srt.getInt(api, s, Srt.SRTO_SNDTIMEO), "send time-out for " + c[0]);
                eq(c[2], Srt.getInt(api, s, Srt.SRTO_RCVTIMEO), "receive time-out for " + c[0]);
                // -1 leaves the library's defaults: 120 ms to receive, 0 asked of the peer
                eq(c[1] >= 0 ? c[1] : 120, Srt.getInt(api, s, Srt.SRTO_RCVLATENCY), "receive latency");
                eq(c[1] >= 0 ? c[1] : 0, Srt.getInt(api, s, Srt.SRTO_PEERLATENCY), "peer latency");
                eq(1, Srt.getInt(api, s, Srt.SRTO_TSBPDMODE), "timestamp-based delivery");
                eq(1, Srt.getInt(api, s, Srt.SRTO_TLPKTDROP), "too-late drop (on, or the library's default)");
                eq(300000, Srt.getInt(api, s, Srt.SRTO_UDP_SNDBUF), "UDP send buffer");
                eq(400000, Srt.getInt(api, s, Srt.SRTO_UDP_RCVBUF), "UDP receive buffer");
                closeSocket(h);
            } finally {
                destroyInstance(h);
            }
        }
    }

    /** Both flows with N messages, or a refused connection. */
    static void flow(boolean second, String listenerPass, String callerPass, boolean connects) throws Exception {
        if (!connects) {
            eq(null, Pair.tryOpen(second, listenerPass, callerPass, 2000), "connection refused");
            return;
        }
        Pair p = Pair.open(second, listenerPass, callerPass);
        try {
            for (int i = 0; i < 20; i++) {
                byte[] msg = Srt.pattern(MESSAGE, i);
                setData(p.caller, msg, MESSAGE);
                eq(MESSAGE, sendData(p.caller), "send " + i);
                eq(MESSAGE, receiveData(p.listener), "receive " + i);
                yes(Arrays.equals(msg, getData(p.listener)), "message " + i + " intact");
            }
        } finally {
            p.close();
        }
    }

    static void shortPassCaller() throws Exception {
        // The listener has no passphrase: a caller that went on without its
        // refused one would connect unencrypted.
        eq(null, Pair.tryOpen(false, null, "short", 3000), "refused passphrase fails the flow");
    }

    static void shortPassListener() throws Exception {
        long h = createInstance();
        try {
            setPort(h, Bridge.freePort());
            setIPAddress(h, "127.0.0.1");
            setPassPhrase(h, "tiny");
            setPortTimeout(h, 3000);
            createSocket(h);
            long start = System.nanoTime();
            eq(-1, openListenSocket(h), "refused passphrase fails the flow");
            yes(api.srt_getsockstate(0, getSocket(h)) != Srt.SRTS_LISTENING, "never listened");
            yes(System.nanoTime() - start < TimeUnit.MILLISECONDS.toNanos(2500), "failed before any wait");
        } finally {
            closeSocket(h);
            destroyInstance(h);
        }
    }

    static void listenerTimeout() throws Exception {
        long h = createInstance();
        try {
            setPort(h, Bridge.freePort());
            setIPAddress(h, "127.0.0.1");
            setPortTimeout(h, 1000);
            createSocket(h);
            eq(-1, openListenSocket(h), "no caller: -1");
            eq(Srt.SRTS_LISTENING, (int) api.srt_getsockstate(0, getSocket(h)), "socket left open, listening");
        } finally {
            closeSocket(h);
            destroyInstance(h);
        }
    }

    static void portLowBits() throws Exception {
        for (int attempt = 0; ; attempt++) {
            int port = Bridge.freePort();
            long l = Session.listener(port + 65536, false, null, 5000);
            ExecutorService ex = Executors.newSingleThreadExecutor();
            try {
                Future<Integer> accepted = ex.submit(() -> openListenSocket(l));
                Srt.awaitState(api, getSocket(l), Srt.SRTS_LISTENING);
                long c = Session.caller(port, null);
                eq(0, openSendSocket(c), "caller reaches the low 16 bits of the listener's port");
                yes(accepted.get(10, TimeUnit.SECONDS) > 0, "accepted");
                closeSocket(c);
                destroyInstance(c);
                return;
            } catch (AssertionError e) {
                if (attempt > 3) throw e;
            } finally {
                ex.shutdownNow();
                closeSocket(l);
                destroyInstance(l);
            }
        }
    }

    static void traceLines() throws Exception {
        Child child = Child.run(Child.defaultClassPath(), "com.qarvo.srt.test.TraceScenario");
        eq(0, child.exitCode, "scenario exit code");
        List<String> expected = TraceScenario.expected();
        List<String> lines = new ArrayList<>(child.lines);
        while (!lines.isEmpty() && lines.get(lines.size() - 1).isEmpty()) lines.remove(lines.size() - 1);
        for (String l : lines) yes(!l.contains(TraceScenario.SECRET), "passphrase written: " + l);
        eq(expected.size(), lines.size(), "line count; got " + String.join("\n", lines));
        for (int i = 0; i < expected.size(); i++) {
            String e = expected.get(i);
            String a = lines.get(i);
            if (e.startsWith("re:")) {
                yes(a.matches(e.substring(3)), "line " + i + ": <" + a + "> !~ " + e.substring(3));
            } else {
                eq(e, a, "line " + i);
            }
        }
    }
}
