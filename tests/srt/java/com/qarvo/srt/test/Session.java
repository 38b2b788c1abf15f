package com.qarvo.srt.test;

import static com.qarvo.kvb.protocol.srt.model.SRTSessionNative.*;

import java.util.Arrays;

/** Session set-ups shared by the session tests, the road and the benchmark. */
public final class Session {
    private Session() {}

    public static byte[] filled(int value) {
        byte[] b = new byte[1316];
        Arrays.fill(b, (byte) value);
        return b;
    }

    /** A listener session on 127.0.0.1 with its socket made (the flow not yet run). */
    public static long listener(int port, boolean second, String passPhrase, int timeoutMs) {
        long h = createInstance();
        setPort(h, port);
        setIPAddress(h, "127.0.0.1");
        setPortTimeout(h, timeoutMs);
        setTSBPDDelay(h, 20);
        if (passPhrase != null) setPassPhrase(h, passPhrase);
        createSocket(h);
        return h;
    }

    /** A caller session for 127.0.0.1:port with its socket made. */
    public static long caller(int port, String passPhrase) {
        long h = createInstance();
        setPort(h, port);
        setIPAddress(h, "127.0.0.1");
        setTSBPDDelay(h, 20);
        if (passPhrase != null) setPassPhrase(h, passPhrase);
        createSocket(h);
        return h;
    }
}
