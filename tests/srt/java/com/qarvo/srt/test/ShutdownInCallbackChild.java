package com.qarvo.srt.test;

import com.qarvo.kvb.protocol.srt.socket.SRTNativeAPI;

/**
 * Run in a child virtual machine by ShutdownTests: a listener whose
 * validateStreamID calls the last nativeShutdown. Prints what the caller saw
 * and whether the listener went away; then, with "exit", ends by System.exit
 * at once; with "restart", starts the library again, shows that a new
 * listener takes a caller, calls nativeShutdown and exits.
 *   ShutdownInCallbackChild exit|restart
 */
public final class ShutdownInCallbackChild {
    static final int CONNECT_TIMEOUT_MS = 3000;

    public static void main(String[] args) throws Exception {
        SRTNativeAPI api = Bridge.api();
        Validator v = new Validator((id, p, r) -> {
            System.out.println("nativeShutdown in validateStreamID " + new SRTNativeAPI().nativeShutdown());
            return 0;
        });
        long[] l = Srt.listener(v, "127.0.0.1", Bridge.AF_INET, true);
        long c = Srt.caller(api, null, "shuts-the-library-down");
        api.srt_setsockflag_int(0, c, Srt.SRTO_CONNTIMEO, CONNECT_TIMEOUT_MS);
        long start = System.nanoTime();
        long r = api.srt_connect(0, c, "127.0.0.1", (int) l[1]);
        long ms = (System.nanoTime() - start) / 1_000_000;
        System.out.println("connect " + r + (ms < CONNECT_TIMEOUT_MS ? " within" : " after") + " the connect time-out");
        api.srt_close(0, c);
        if (args[0].equals("restart")) {
            long end = System.nanoTime() + 5_000_000_000L;
            while (api.srt_getsockstate(0, l[0]) < 6 && System.nanoTime() < end) Thread.sleep(5);  // SRTS_BROKEN
            System.out.println("listener state " + (api.srt_getsockstate(0, l[0]) >= 6 ? "closed" : "open"));
            System.out.println("nativeInitialize " + api.nativeInitialize());
            Validator accepting = new Validator((id, p, rq) -> 0);
            long[] l2 = Srt.listener(accepting, "127.0.0.1", Bridge.AF_INET, true);
            long c2 = Srt.caller(api, null, "after-restart");
            System.out.println("connect after restart " + api.srt_connect(0, c2, "127.0.0.1", (int) l2[1]));
            api.srt_close(0, Srt.accept(api, l2[0]));
            api.srt_close(0, c2);
            accepting.srt_close(0, l2[0]);
            System.out.println("nativeShutdown " + api.nativeShutdown());
        }
        System.out.flush();
        System.exit(0);
    }
}
