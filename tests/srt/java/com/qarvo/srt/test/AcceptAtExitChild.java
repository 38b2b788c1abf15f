package com.qarvo.srt.test;

import static com.qarvo.kvb.protocol.srt.model.SRTSessionNative.*;

import com.qarvo.kvb.protocol.srt.socket.SRTNativeAPI;

/**
 * Run in a child virtual machine by ShutdownTests: a thread blocks in
 * srt_accept on a listener that stays open (a raw listener; a session's
 * listener flow, waiting for a caller for a minute; or its second listener
 * flow, which accepts with no time limit). Then the virtual machine ends in one
 * of three ways, and must end:
 *   nativeShutdown: nativeShutdown (the accepting thread must return), then
 *                   System.exit;
 *   exit:           System.exit with the thread still waiting;
 *   sigterm:        the line "ready", then it waits for the parent's SIGTERM.
 *   AcceptAtExitChild raw|bindPort|bindPort2 nativeShutdown|exit|sigterm
 */
public final class AcceptAtExitChild {
    public static void main(String[] args) throws Exception {
        SRTNativeAPI api = Bridge.api();
        long listener;
        Thread acceptor;
        switch (args[0]) {
            case "raw": {
                long[] l = Srt.listener(api, "127.0.0.1", Bridge.AF_INET, false);
                listener = l[0];
                acceptor = new Thread(() -> System.out.println("srt_accept returned " + Srt.accept(api, l[0])));
                break;
            }
            case "bindPort":
            case "bindPort2": {
                long h = createInstance();
                setPort(h, Bridge.freePort());
                setIPAddress(h, "127.0.0.1");
                if (args[0].equals("bindPort")) setPortTimeout(h, 60000);
                createSocket(h);
                listener = getSocket(h);
                acceptor = args[0].equals("bindPort")
                        ? new Thread(() -> System.out.println("openListenSocket returned " + openListenSocket(h)))
                        : new Thread(() -> System.out.println("openListenSocket2 returned " + openListenSocket2(h)));
                break;
            }
            default:
                throw new IllegalArgumentException(args[0]);
        }
        acceptor.setDaemon(true);
        acceptor.start();
        Srt.awaitState(api, listener, Srt.SRTS_LISTENING);
        Thread.sleep(200);  // into srt_accept
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            System.out.println("shutdown hook");
            System.out.flush();
        }));
        switch (args[1]) {
            case "nativeShutdown":
                System.out.println("nativeShutdown " + api.nativeShutdown());
                acceptor.join(5000);
                System.out.println("acceptor " + (acceptor.isAlive() ? "still blocked" : "ended"));
                System.out.flush();
                System.exit(0);
                break;
            case "exit":
                System.out.println("System.exit");
                System.out.flush();
                System.exit(0);
                break;
            case "sigterm":
                System.out.println("ready");
                System.out.flush();
                Thread.sleep(Long.MAX_VALUE);
                break;
            default:
                throw new IllegalArgumentException(args[1]);
        }
    }
}
