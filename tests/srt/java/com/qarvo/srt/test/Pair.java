package com.qarvo.srt.test;

import static com.qarvo.kvb.protocol.srt.model.SRTSessionNative.*;

import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;

/** A listener session that accepted a caller session on loopback. */
public final class Pair {
    public final long listener;
    public final long caller;

    private Pair(long listener, long caller) {
        this.listener = listener;
        this.caller = caller;
    }

    public static Pair open(boolean second, String listenerPass, String callerPass) throws Exception {
        Pair p = tryOpen(second, listenerPass, callerPass, 5000);
        if (p == null) throw new AssertionError("no connection");
        return p;
    }

    /** The connected pair, or null when the caller was refused. Retries port clashes. */
    public static Pair tryOpen(boolean second, String listenerPass, String callerPass, int timeoutMs)
            throws Exception {
        var api = Bridge.api();
        for (int attempt = 0; attempt < 10; attempt++) {
            int port = Bridge.freePort();
            long l = Session.listener(port, second, listenerPass, timeoutMs);
            ExecutorService ex = Executors.newSingleThreadExecutor();
            try {
                Future<Integer> accepted = ex.submit(() -> second ? openListenSocket2(l) : openListenSocket(l));
                long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
                while (api.srt_getsockstate(0, getSocket(l)) != Srt.SRTS_LISTENING && !accepted.isDone()) {
                    if (System.nanoTime() > end) throw new AssertionError("listener never listened");
                    Thread.sleep(2);
                }
                if (accepted.isDone()) {  // the bind failed: another port
                    closeSocket(l);
                    destroyInstance(l);
                    continue;
                }
                long c = Session.caller(port, callerPass);
                int connected = openSendSocket(c);
                if (connected == 0) {
                    int a = accepted.get(10, TimeUnit.SECONDS);
                    if (a > 0) return new Pair(l, c);
                }
                api.srt_close(0, getSocket(l));  // ends a blocking accept
                accepted.get(10, TimeUnit.SECONDS);
                closeSocket(c);
                destroyInstance(c);
                closeSocket(l);
                destroyInstance(l);
                return null;
            } finally {
                ex.shutdownNow();
            }
        }
        throw new AssertionError("no free port");
    }

    public void close() {
        closeSocket(caller);
        destroyInstance(caller);
        closeSocket(listener);
        destroyInstance(listener);
    }
}
