package com.qarvo.srt.test;

import static com.qarvo.srt.test.Check.eq;
import static com.qarvo.srt.test.Check.test;
import static com.qarvo.srt.test.Check.yes;

import com.qarvo.kvb.protocol.srt.socket.SRTNativeAPI;

/**
 * Listeners that could keep the library, and so the virtual machine, from
 * ending: each case runs in a child virtual machine that must exit by itself.
 */
public final class ShutdownTests {
    public static void main(String[] args) {
        System.exit(run(args));
    }

    public static int run(String[] args) {
        for (String end : new String[] {"exit", "shutdown"}) {
            test("a listener closed by its own validateStreamID: caller refused in time, the VM exits (" + end + ")",
                    () -> selfClose(end));
        }
        for (String then : new String[] {"exit", "restart"}) {
            test("the last nativeShutdown called by validateStreamID: caller refused in time, the library ends after"
                    + " the callback, the VM exits (" + then + ")", () -> shutdownInCallback(then));
        }
        // A server ends by nativeShutdown, by System.exit without it, or as a
        // service manager stops it: by SIGTERM.
        for (String end : new String[] {"nativeShutdown", "exit", "sigterm"}) {
            for (String kind : new String[] {"raw", "bindPort", "bindPort2"}) {
                test("a thread blocked in srt_accept (" + kind + " listener): the VM exits after " + end,
                        () -> acceptAtExit(kind, end));
            }
        }
        test("a nativeShutdown that ends a second nativeInitialize leaves the listeners working",
                ShutdownTests::innerShutdown);
        return Check.finish();
    }

    static void innerShutdown() throws Exception {
        SRTNativeAPI api = Bridge.api();
        Validator v = new Validator((id, p, r) -> 0);
        long[] l = Srt.listener(v, "127.0.0.1", Bridge.AF_INET, true);
        try {
            eq(0, new SRTNativeAPI().nativeInitialize(), "second nativeInitialize");
            eq(0, new SRTNativeAPI().nativeShutdown(), "its nativeShutdown");
            eq((long) Srt.SRTS_LISTENING, api.srt_getsockstate(0, l[0]), "the listener still listens");
            long c = Srt.caller(api, null, "after-inner-shutdown");
            try {
                eq(0L, api.srt_connect(0, c, "127.0.0.1", (int) l[1]), "a caller validated by the listener");
                api.srt_close(0, Srt.accept(api, l[0]));
            } finally {
                api.srt_close(0, c);
            }
            eq(1, v.seen.size(), "validateStreamID asked");
        } finally {
            v.srt_close(0, l[0]);
        }
    }

    static void selfClose(String end) throws Exception {
        Child c = Child.runWithin(30, Child.defaultClassPath(), "com.qarvo.srt.test.SelfCloseChild", end);
        for (String line : new String[] {"srt_close in validateStreamID 0", "connect -1 within the connect time-out",
                "listener state closed", "fresh socket made"}) {
            yes(c.lines.contains(line), "missing \"" + line + "\" in " + c.lines);
        }
        if (end.equals("shutdown")) {  // nativeShutdown waits for the deferred close: its line is out
            yes(c.lines.contains("nativeShutdown 0"), "nativeShutdown returned: " + c.lines);
            yes(c.lines.stream().anyMatch(l -> l.matches("JNI:DEBUG:listenCallback: deferred srt_close\\(\\d+\\): 0")),
                    "the deferred close's debug line: " + c.lines);
        }
        eq(0, c.exitCode, "exit code");
    }

    static void shutdownInCallback(String then) throws Exception {
        Child c = Child.runWithin(20, Child.defaultClassPath(), "com.qarvo.srt.test.ShutdownInCallbackChild", then);
        for (String line : new String[] {"nativeShutdown in validateStreamID 0",
                "connect -1 within the connect time-out"}) {
            yes(c.lines.contains(line), "missing \"" + line + "\" in " + c.lines);
        }
        if (then.equals("restart")) {
            for (String line : new String[] {"listener state closed", "nativeInitialize 0", "connect after restart 0",
                    "nativeShutdown 0"}) {
                yes(c.lines.contains(line), "missing \"" + line + "\" in " + c.lines);
            }
        }
        eq(0, c.exitCode, "exit code");
    }

    static final int EXIT_SECONDS = 5;

    static void acceptAtExit(String kind, String end) throws Exception {
        String mainClass = "com.qarvo.srt.test.AcceptAtExitChild";
        if (end.equals("nativeShutdown")) {
            Child c = Child.runWithin(30, Child.defaultClassPath(), mainClass, kind, end);
            yes(c.lines.contains("nativeShutdown 0"), "nativeShutdown returned: " + c.lines);
            yes(c.lines.contains("acceptor ended"), "the accepting thread ended: " + c.lines);
            eq(0, c.exitCode, "exit code");
            return;
        }
        boolean sigterm = end.equals("sigterm");
        Child c = Child.endsAfter(sigterm ? "ready" : "System.exit", sigterm, 30, EXIT_SECONDS,
                Child.defaultClassPath(), mainClass, kind, end);
        System.out.println("  ended " + c.msAfterMark + " ms after " + end);
        yes(c.lines.contains("shutdown hook"), "the virtual machine's own exit (exit code " + c.exitCode + "): " + c.lines);
        eq(sigterm ? 143 : 0, c.exitCode, "exit code");
    }
}
