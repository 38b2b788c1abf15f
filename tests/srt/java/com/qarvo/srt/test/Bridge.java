package com.qarvo.srt.test;

import com.qarvo.kvb.protocol.srt.socket.SRTNativeAPI;
import java.io.IOException;
import java.net.DatagramSocket;
import java.net.InetAddress;

/** Loads the bridge named by -Dqarvo.srt.bridge, once, and picks ports. */
public final class Bridge {
    public static final int AF_INET = 2;
    public static final int AF_INET6 = 10;
    public static final int SOCK_DGRAM = 2;
    private static boolean loaded;
    private static SRTNativeAPI api;

    private Bridge() {}

    public static synchronized void load() {
        if (loaded) return;
        String path = System.getProperty("qarvo.srt.bridge");
        if (path == null) throw new IllegalStateException("-Dqarvo.srt.bridge is not set");
        System.load(path);
        loaded = true;
    }

    /** The shared raw API, started once. */
    public static synchronized SRTNativeAPI api() {
        load();
        if (api == null) {
            api = new SRTNativeAPI();
            api.nativeInitialize();
        }
        return api;
    }

    /** A UDP port that was free on loopback a moment ago (callers retry on a clash). */
    public static int freePort(String host) throws IOException {
        try (DatagramSocket s = new DatagramSocket(0, InetAddress.getByName(host))) {
            return s.getLocalPort();
        }
    }

    public static int freePort() throws IOException {
        return freePort("127.0.0.1");
    }

    public static String property(String name) {
        String v = System.getProperty(name);
        if (v == null) throw new IllegalStateException("-D" + name + " is not set");
        return v;
    }
}
