package com.qarvo.srt.test;

import static com.qarvo.kvb.protocol.srt.model.SRTSessionNative.*;
import static com.qarvo.srt.test.Check.eq;
import static com.qarvo.srt.test.Check.test;
import static com.qarvo.srt.test.Check.yes;

import com.qarvo.kvb.protocol.srt.socket.SRTNativeAPI;
import java.io.BufferedReader;
import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;

/** Debian's srt-live-transmit, and our small libsrt peer, as independent peers. */
public final class LiveTransmitTests {
    private static final int N = 40;
    private static final int SRTO_SNDDATA = 19;
    private static final String PASS = "interop-secret-42";
    private static SRTNativeAPI api;

    public static void main(String[] args) {
        System.exit(run(args));
    }

    public static int run(String[] args) {
        api = Bridge.api();
        test("session caller to srt-live-transmit listener", () -> toLiveTransmit(null));
        test("session caller to srt-live-transmit listener, with passphrase", () -> toLiveTransmit(PASS));
        test("srt-live-transmit caller to session listener", () -> fromLiveTransmit(null));
        test("srt-live-transmit caller to session listener, with passphrase", () -> fromLiveTransmit(PASS));
        test("srt-live-transmit's stream id reaches validateStreamID", LiveTransmitTests::streamIdFromLiveTransmit);
        test("a stream id from Java reaches another peer as standard UTF-8", LiveTransmitTests::streamIdToPeer);
        return Check.finish();
    }

    static Process liveTransmit(String input, String output) throws Exception {
        List<String> cmd = new ArrayList<>(List.of(
                Bridge.property("qarvo.srt.live-transmit"), "-q", "-ll", "error", "-chunk", "1316", "-a", "no"));
        cmd.add(input);
        cmd.add(output);
        return new ProcessBuilder(cmd).redirectError(ProcessBuilder.Redirect.INHERIT).start();
    }

    /** Whether a UDP socket is bound to the port on this machine (read from the kernel's table). */
    static boolean udpBound(int port) throws Exception {
        String hex = String.format(":%04X ", port);
        for (String table : new String[] {"/proc/net/udp", "/proc/net/udp6"}) {
            Path p = Path.of(table);
            if (Files.exists(p) && Files.readString(p).contains(hex)) return true;
        }
        return false;
    }

    static void awaitBound(Process p, int port) throws Exception {
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        while (!udpBound(port)) {
            if (!p.isAlive()) throw new AssertionError("peer ended with " + p.exitValue());
            if (System.nanoTime() > end) throw new AssertionError("peer never bound " + port);
            Thread.sleep(10);
        }
    }

    static String srtUri(int port, String mode, String pass, String extra) {
        String uri = "srt://127.0.0.1:" + port + "?mode=" + mode + "&latency=20";
        if (pass != null) uri += "&passphrase=" + pass;
        if (extra != null) uri += "&" + extra;
        return uri;
    }

    static byte[] stream() {
        ByteArrayOutputStream all = new ByteArrayOutputStream();
        for (int i = 0; i < N; i++) all.writeBytes(Srt.pattern(1316, i));
        return all.toByteArray();
    }

    static void toLiveTransmit(String pass) throws Exception {
        int port = Bridge.freePort();
        Process peer = liveTransmit(srtUri(port, "listener", pass, null), "file://con");
        long c = 0;
        try {
            awaitBound(peer, port);
            c = Session.caller(port, pass);
            eq(0, openSendSocket(c), "connected to srt-live-transmit");
            byte[] expected = stream();
            CompletableFuture<byte[]> got = CompletableFuture.supplyAsync(() -> readBytes(peer.getInputStream(),
                    expected.length));
            for (int i = 0; i < N; i++) {
                setData(c, Arrays.copyOfRange(expected, i * 1316, (i + 1) * 1316), 1316);
                eq(1316, sendData(c), "send " + i);
            }
            // srt-live-transmit holds its standard output in a 4 KB block buffer:
            // padding messages push the stream's tail out (bounded).
            setData(c, new byte[1316], 1316);
            for (int i = 0; i < 500 && !got.isDone(); i++) {
                sendData(c);
                Thread.sleep(10);
            }
            byte[] written = got.get(20, TimeUnit.SECONDS);
            eq(expected.length, written.length, "bytes srt-live-transmit wrote");
            yes(Arrays.equals(expected, written), "srt-live-transmit wrote the stream");
        } finally {
            if (c != 0) {
                closeSocket(c);
                destroyInstance(c);
            }
            peer.destroy();
            peer.waitFor(10, TimeUnit.SECONDS);
        }
    }

    static byte[] readBytes(InputStream in, int n) {
        try {
            byte[] b = in.readNBytes(n);
            return b;
        } catch (Exception e) {
            throw new RuntimeException(e);
        }
    }

    static void fromLiveTransmit(String pass) throws Exception {
        for (int attempt = 0; attempt < 5; attempt++) {
            int port = Bridge.freePort();
            long l = Session.listener(port, false, pass, 10000);
            CompletableFuture<Integer> accepted = CompletableFuture.supplyAsync(() -> openListenSocket(l));
            Process peer = null;
            try {
                long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
                while (api.srt_getsockstate(0, getSocket(l)) != Srt.SRTS_LISTENING && !accepted.isDone()) {
                    yes(System.nanoTime() < end, "listening");
                    Thread.sleep(2);
                }
                if (accepted.isDone()) continue;  // port taken: another
                peer = liveTransmit("file://con", srtUri(port, "caller", pass, null));
                byte[] expected = stream();
                OutputStream toPeer = peer.getOutputStream();
                toPeer.write(expected, 0, 1316);  // the first message makes it connect
                toPeer.flush();
                yes(accepted.get(15, TimeUnit.SECONDS) > 0, "accepted srt-live-transmit");
                CompletableFuture<Void> writer = CompletableFuture.runAsync(() -> {
                    try {
                        for (int i = 1; i < N; i++) {
                            toPeer.write(expected, i * 1316, 1316);
                            toPeer.flush();
                            Thread.sleep(2);
                        }
                    } catch (Exception e) {
                        throw new RuntimeException(e);
                    }
                });
                ByteArrayOutputStream got = new ByteArrayOutputStream();
                while (got.size() < expected.length) {
                    int r = receiveData(l);
                    yes(r > 0, "receive after " + got.size() + " bytes: " + r);
                    got.write(getData(l), 0, r);
                }
                writer.get(10, TimeUnit.SECONDS);
                byte[] all = got.toByteArray();
                // srt-live-transmit may begin with a message sent before we accepted; the stream's tail is whole
                yes(Arrays.equals(expected, all), "the stream arrived (" + all.length + " bytes)");
                return;
            } finally {
                if (peer != null) {
                    peer.destroy();
                    peer.waitFor(10, TimeUnit.SECONDS);
                }
                closeSocket(l);
                destroyInstance(l);
            }
        }
        throw new AssertionError("no free port");
    }

    static void streamIdFromLiveTransmit() throws Exception {
        Validator v = new Validator((s, p, r) -> s.equals("#!::r=cam/1,m=publish") ? 0 : -1);
        long[] l = Srt.listener(v, "127.0.0.1", Bridge.AF_INET, true);
        Process peer = null;
        try {
            CompletableFuture<Long> accepted = CompletableFuture.supplyAsync(() -> Srt.accept(api, l[0]));
            peer = liveTransmit("file://con", srtUri((int) l[1], "caller", null, "streamid=#!::r=cam/1,m=publish"));
            OutputStream toPeer = peer.getOutputStream();
            toPeer.write(Srt.pattern(1316, 1));
            toPeer.flush();
            long a = accepted.get(15, TimeUnit.SECONDS);
            yes(a > 0, "accepted by stream id");
            eq("#!::r=cam/1,m=publish", v.seen.get(0), "stream id");
            api.srt_close(0, a);
        } finally {
            if (peer != null) {
                peer.destroy();
                peer.waitFor(10, TimeUnit.SECONDS);
            }
            v.srt_close(0, l[0]);
        }
    }

    static void streamIdToPeer() throws Exception {
        String id = "cam/\u00e9t\u00e9/\uD83C\uDFA5";
        byte[] utf8 = id.getBytes(StandardCharsets.UTF_8);
        StringBuilder hex = new StringBuilder();
        for (byte b : utf8) hex.append(String.format("%02x", b & 0xFF));
        for (int attempt = 0; attempt < 5; attempt++) {
            int port = Bridge.freePort();
            Process peer = CallbackTests.peer("listen", "127.0.0.1", Integer.toString(port));
            try (BufferedReader r = new BufferedReader(new InputStreamReader(peer.getInputStream()))) {
                String first = r.readLine();
                if (!"listening".equals(first)) continue;
                long c = Srt.caller(api, null, id);
                try {
                    eq(0L, api.srt_connect(0, c, "127.0.0.1", port), "connect");
                    eq("streamid " + hex, r.readLine(), "the peer's bytes");
                } finally {
                    api.srt_close(0, c);
                }
                return;
            } finally {
                peer.destroy();
                peer.waitFor(10, TimeUnit.SECONDS);
            }
        }
        throw new AssertionError("no free port");
    }
}
