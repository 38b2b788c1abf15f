package com.qarvo.srt.test;

import com.qarvo.kvb.protocol.srt.socket.LongHolder;
import com.qarvo.kvb.protocol.srt.socket.SRTNativeAPI;

/**
 * Run in a child virtual machine by ShutdownTests: a listener whose
 * validateStreamID closes that listener. Prints what the caller saw, whether a
 * fresh socket can be made and whether the listener went away, then exits
 * through System.exit, which runs the SRT library's own clean-up; with the
 * argument "shutdown" it calls nativeShutdown first.
 *   SelfCloseChild exit|shutdown
 */
public final class SelfCloseChild {
    static final int CONNECT_TIMEOUT_MS = 3000;

    public static void main(String[] args) throws Exception {
        SRTNativeAPI api = Bridge.api();
        long[] holder = new long[1];
        Validator v = new Validator((id, p, r) -> {
            p[0] = null;
            System.out.println("srt_close in validateStreamID " + new SRTNativeAPI().srt_close(0, holder[0]));
            return 0;
        });
        long[] l = Srt.listener(v, "127.0.0.1", Bridge.AF_INET, true);
        holder[0] = l[0];
        long c = Srt.caller(api, null, "closes-its-listener");
        api.srt_setsockflag_int(0, c, Srt.SRTO_CONNTIMEO, CONNECT_TIMEOUT_MS);
        api.srt_setloglevel(7);  // LOG_DEBUG: the bridge reports the deferred close
        long start = System.nanoTime();
        long r = api.srt_connect(0, c, "127.0.0.1", (int) l[1]);
        long ms = (System.nanoTime() - start) / 1_000_000;
        System.out.println("connect " + r + (ms < CONNECT_TIMEOUT_MS ? " within" : " after") + " the connect time-out");
        api.srt_close(0, c);
        long end = System.nanoTime() + 5_000_000_000L;
        while (api.srt_getsockstate(0, l[0]) < 6 && System.nanoTime() < end) Thread.sleep(5);  // SRTS_BROKEN
        System.out.println("listener state " + (api.srt_getsockstate(0, l[0]) >= 6 ? "closed" : "open"));
        LongHolder fresh = new LongHolder(-1);
        System.out.println("fresh socket " + (api.srt_socket(0, Bridge.AF_INET, Bridge.SOCK_DGRAM, 0, fresh) == 0
                && fresh.value > 0 ? "made" : "refused"));
        api.srt_close(0, fresh.value);
        if (args.length > 0 && args[0].equals("shutdown")) {
            System.out.flush();
            System.out.println("nativeShutdown " + api.nativeShutdown());  // waits for the deferred close
        }
        System.out.flush();
        System.exit(0);
    }
}
