package com.qarvo.srt.test;

import static com.qarvo.kvb.protocol.srt.model.SRTSessionNative.*;

import com.qarvo.kvb.protocol.srt.socket.SRTNativeAPI;

/**
 * Run in a child virtual machine by ShutdownTests: a thread blocks in
 * srt_accept on a listener that stays open (a raw listener, or a session's
 * second listener flow, which accepts with no time limit); then
 * nativeShutdown and System.exit. The virtual machine must end.
 *   AcceptAtExitChild raw|session
 */
public final class AcceptAtExitChild {
    public static void main(String[] args) throws Exception {
        SRTNativeAPI api = Bridge.api();
        long listener;
        Thread acceptor;
        if (args[0].equals("raw")) {
            long[] l = Srt.listener(api, "127.0.0.1", Bridge.AF_INET, false);
            listener = l[0];
            acceptor = new Thread(() -> System.out.println("srt_accept returned " + Srt.accept(api, l[0])));
        } else {
            long h = createInstance();
            setPort(h, Bridge.freePort());
            setIPAddress(h, "127.0.0.1");
            createSocket(h);
            listener = getSocket(h);
            acceptor = new Thread(() -> System.out.println("openListenSocket2 returned " + openListenSocket2(h)));
        }
        acceptor.setDaemon(true);
        acceptor.start();
        Srt.awaitState(api, listener, Srt.SRTS_LISTENING);
        Thread.sleep(200);  // into srt_accept
        System.out.println("nativeShutdown " + api.nativeShutdown());
        acceptor.join(5000);
        System.out.println("acceptor " + (acceptor.isAlive() ? "still blocked" : "ended"));
        System.out.flush();
        System.exit(0);
    }
}
