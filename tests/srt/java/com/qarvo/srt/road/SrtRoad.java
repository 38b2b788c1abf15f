package com.qarvo.srt.road;

import com.qarvo.kvb.protocol.srt.socket.IntHolder;
import com.qarvo.kvb.protocol.srt.socket.LongHolder;
import com.qarvo.kvb.protocol.srt.socket.SRTNativeAPI;
import com.qarvo.kvb.protocol.srt.socket.SRTNativeTraceStats;
import com.qarvo.kvb.protocol.srt.socket.StringHolder;
import java.io.FileOutputStream;
import java.io.OutputStream;
import java.net.DatagramSocket;
import java.net.InetAddress;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.SecureRandom;
import java.util.Arrays;
import java.util.Base64;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;

/**
 * The SRT part of the main road: a Java caller sends a transport stream file
 * through the bridge to a Java listener, whose validateStreamID accepts the
 * caller by its stream id and sets the connection's passphrase. The stream
 * goes in 1316-byte messages of seven transport packets (the last one filled
 * up with null packets); the listener writes what it receives to OUTPUT.ts.
 *   SrtRoad SOURCE.ts OUTPUT.ts [--caller PROGRAM ARGS...]
 * With --caller the stream comes from another program instead of a Java
 * caller (the Windows DLL under wine): it is started as
 * PROGRAM ARGS... 127.0.0.1 PORT STREAM_ID SOURCE.ts, with the passphrase in
 * the environment variable QARVO_SRT_PASSPHRASE, and sends the same messages.
 */
public final class SrtRoad {
    static final int SRTO_RCVSYN = 2, SRTO_RCVTIMEO = 14, SRTO_LATENCY = 23, SRTO_PASSPHRASE = 26;
    static final int SRTO_SNDKMSTATE = 40, SRTO_STREAMID = 46;
    static final String STREAM_ID = "#!::r=live/road,m=publish";

    /** The listener: one passphrase per known stream id, made for this run. */
    static final class Listener extends SRTNativeAPI {
        final Map<String, String> keys;

        Listener(Map<String, String> keys) {
            this.keys = keys;
        }

        @Override
        public int validateStreamID(String streamId, String[] passPhrase, boolean[] required) {
            String key = keys.get(streamId);
            if (key == null) return -1;
            passPhrase[0] = key;
            required[0] = true;
            return 0;
        }
    }

    static final int PACKET = 188, MESSAGE = 7 * PACKET;

    /** The file's transport packets in messages of seven, the last one completed with null packets. */
    static byte[][] messages(byte[] ts) {
        if (ts.length == 0 || ts.length % PACKET != 0) {
            throw new IllegalArgumentException("not a whole number of 188-byte transport packets: " + ts.length);
        }
        for (int o = 0; o < ts.length; o += PACKET) {
            if (ts[o] != 0x47) throw new IllegalArgumentException("no sync byte at " + o);
        }
        byte[][] m = new byte[(ts.length + MESSAGE - 1) / MESSAGE][];
        for (int i = 0; i < m.length; i++) {
            m[i] = Arrays.copyOfRange(ts, i * MESSAGE, Math.min(ts.length, (i + 1) * MESSAGE));
            if (m[i].length < MESSAGE) {
                int used = m[i].length;
                m[i] = Arrays.copyOf(m[i], MESSAGE);
                for (int o = used; o < MESSAGE; o += PACKET) {  // PID 0x1FFF, payload only, stuffing
                    m[i][o] = 0x47;
                    m[i][o + 1] = 0x1F;
                    m[i][o + 2] = (byte) 0xFF;
                    m[i][o + 3] = 0x10;
                    Arrays.fill(m[i], o + 4, o + PACKET, (byte) 0xFF);
                }
            }
        }
        return m;
    }

    public static void main(String[] args) throws Exception {
        if (args.length < 2 || (args.length > 2 && (!args[2].equals("--caller") || args.length < 4))) {
            throw new IllegalArgumentException("usage: SrtRoad SOURCE.ts OUTPUT.ts [--caller PROGRAM ARGS...]");
        }
        String output = args[1];
        byte[][] stream = messages(Files.readAllBytes(Path.of(args[0])));
        int count = stream.length;
        System.load(System.getProperty("qarvo.srt.bridge"));
        byte[] secret = new byte[18];
        new SecureRandom().nextBytes(secret);
        String key = Base64.getEncoder().encodeToString(secret);
        Listener listener = new Listener(Map.of(STREAM_ID, key));
        listener.nativeInitialize();
        System.out.println("bridge: " + com.qarvo.kvb.protocol.srt.model.SRTSessionNative.srtGetNativeVersion());

        LongHolder ls = new LongHolder();
        listener.srt_socket(0, 2, 2, 0, ls);
        int port = 0;
        for (int attempt = 0; attempt < 20 && port == 0; attempt++) {
            try (DatagramSocket probe = new DatagramSocket(0, InetAddress.getByName("127.0.0.1"))) {
                port = probe.getLocalPort();
            }
            if (listener.srt_bind(0, ls.value, "127.0.0.1", port) != 0) port = 0;
        }
        if (port == 0 || listener.srt_listenbacklog(0, ls.value, 4) != 0) throw new IllegalStateException("listen");
        listener.srt_setsockflag_int(0, ls.value, SRTO_RCVTIMEO, 5000);
        System.out.println("listener: 127.0.0.1:" + port + ", stream ids checked by validateStreamID");

        final int listenPort = port;
        CompletableFuture<long[]> receiver = CompletableFuture.supplyAsync(() -> {
            StringHolder peer = new StringHolder();
            IntHolder peerPort = new IntHolder();
            long a = listener.srt_accept(0, ls.value, peer, peerPort);
            if (a <= 0) return new long[] {-1, 0, 0};
            listener.srt_setsockflag_int(0, a, SRTO_RCVTIMEO, 3000);
            long messages = 0, bytes = 0, intact = 0;
            byte[] buf = new byte[MESSAGE];
            try (OutputStream out = new FileOutputStream(output)) {
                while (messages < count) {
                    int r = listener.srt_recv(0, a, buf, buf.length);
                    if (r <= 0) break;
                    out.write(buf, 0, r);
                    if (r == MESSAGE && Arrays.equals(buf, stream[(int) messages])) intact++;
                    messages++;
                    bytes += r;
                }
            } catch (Exception e) {
                throw new RuntimeException(e);
            }
            return new long[] {a, messages, bytes, intact};
        });

        if (args.length > 2) {
            java.util.List<String> command = new java.util.ArrayList<>(Arrays.asList(args).subList(3, args.length));
            command.addAll(java.util.List.of("127.0.0.1", Integer.toString(listenPort), STREAM_ID, args[0]));
            ProcessBuilder pb = new ProcessBuilder(command).inheritIO();
            pb.environment().put("QARVO_SRT_PASSPHRASE", key);
            System.out.println("caller: " + args[3] + " (" + count + " messages of " + MESSAGE + " bytes)");
            int exit = pb.start().waitFor();
            long[] got = receiver.get(60, TimeUnit.SECONDS);
            System.out.println("received: " + got[1] + " messages, " + got[2] + " bytes, " + got[3] + " intact, into "
                    + output);
            if (got[0] > 0) listener.srt_close(0, got[0]);
            listener.srt_close(0, ls.value);
            listener.nativeShutdown();
            if (exit != 0 || got[1] != count || got[3] != count) {
                System.out.println("the stream did not arrive whole (caller exit status " + exit + ")");
                System.exit(1);
            }
            System.exit(0);
        }

        SRTNativeAPI caller = new SRTNativeAPI();
        LongHolder cs = new LongHolder();
        caller.srt_socket(0, 2, 2, 0, cs);
        caller.srt_setsockflag_string(0, cs.value, SRTO_STREAMID, STREAM_ID);
        caller.srt_setsockflag_string(0, cs.value, SRTO_PASSPHRASE, key);
        caller.srt_setsockflag_int(0, cs.value, SRTO_LATENCY, 120);
        long connected = caller.srt_connect(0, cs.value, "127.0.0.1", listenPort);
        IntHolder km = new IntHolder();
        caller.srt_getsockflag_int(0, cs.value, SRTO_SNDKMSTATE, km);
        System.out.println("caller: connect " + connected + ", stream id " + STREAM_ID + ", encryption state " + km.value
                + (km.value == 2 ? " (secured)" : ""));
        if (connected != 0) throw new IllegalStateException("connect");
        System.out.println("sending: " + args[0] + " in " + count + " messages of " + MESSAGE + " bytes");
        for (int i = 0; i < count; i++) {
            byte[] m = stream[i];
            if (caller.srt_send(0, cs.value, m, 0, m.length) != m.length) throw new IllegalStateException("send " + i);
            if (i % 50 == 49) Thread.sleep(1);  // a paced live stream
        }
        long[] got = receiver.get(60, TimeUnit.SECONDS);
        SRTNativeTraceStats stats = new SRTNativeTraceStats();
        listener.srt_bistats(0, got[0], stats, 0, 0);
        System.out.println("received: " + got[1] + " messages, " + got[2] + " bytes, " + got[3] + " intact, into "
                + output);
        System.out.printf("receiver statistics: pktRecvTotal %d, byteRecvTotal %d, pktRcvLossTotal %d, "
                + "pktRcvDropTotal %d, pktRcvUndecryptTotal %d, msRTT %.3f, mbpsRecvRate %.2f, "
                + "msRcvTsbPdDelay %d, szRcvBuf %d%n",
                stats.pktRecvTotal, stats.byteRecvTotal, stats.pktRcvLossTotal, stats.pktRcvDropTotal,
                stats.pktRcvUndecryptTotal, stats.msRTT, stats.mbpsRecvRate, stats.msRcvTsbPdDelay, stats.szRcvBuf);
        caller.srt_close(0, cs.value);
        listener.srt_close(0, got[0]);
        listener.srt_close(0, ls.value);
        listener.nativeShutdown();
        if (got[1] != count || got[3] != count) {
            System.out.println("the stream did not arrive whole");
            System.exit(1);
        }
        System.exit(0);
    }
}
