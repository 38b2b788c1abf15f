package com.qarvo.srt.test;

import static com.qarvo.srt.test.Check.eq;
import static com.qarvo.srt.test.Check.test;
import static com.qarvo.srt.test.Check.yes;

import com.qarvo.kvb.protocol.srt.socket.IntHolder;
import com.qarvo.kvb.protocol.srt.socket.SRTNativeAPI;
import com.qarvo.kvb.protocol.srt.socket.StringHolder;
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.lang.management.ManagementFactory;
import java.lang.ref.WeakReference;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/** The listen callback: validateStreamID decides on each caller. */
public final class CallbackTests {
    private static SRTNativeAPI api;
    private static final String PASS = "callback-secret-1";

    public static void main(String[] args) {
        System.exit(run(args));
    }

    record Row(String name, Validator.Rule rule, String callerPass, boolean accepted, int kmState) {}

    public static int run(String[] args) {
        api = Bridge.api();
        Row[] rows = {
            new Row("-1 rejects, whatever it set", (id, p, r) -> { p[0] = PASS; return -1; }, PASS, false, 0),
            new Row("0 untouched accepts, with the empty passphrase", (id, p, r) -> 0, null, true, Srt.KM_UNSECURED),
            new Row("0 untouched rejects a caller that encrypts", (id, p, r) -> 0, PASS, false, 0),
            new Row("null passphrase, not required: accepted", (id, p, r) -> { p[0] = null; return 0; }, null, true,
                    Srt.KM_UNSECURED),
            new Row("null passphrase, required: rejected", (id, p, r) -> { p[0] = null; r[0] = true; return 0; },
                    null, false, 0),
            new Row("7 with a passphrase: accepted, encrypted", (id, p, r) -> { p[0] = PASS; r[0] = true; return 7; },
                    PASS, true, Srt.KM_SECURED),
            new Row("a passphrase the caller lacks: rejected", (id, p, r) -> { p[0] = PASS; return 0; }, null, false,
                    0),
            new Row("throwing rejects", (id, p, r) -> { throw new IllegalStateException("no"); }, null, false, 0),
            new Row("a passphrase the library refuses rejects", (id, p, r) -> { p[0] = "short"; return 0; }, null,
                    false, 0),
            new Row("required with the empty passphrase rejects", (id, p, r) -> { r[0] = true; return 0; }, null,
                    false, 0),
        };
        for (Row row : rows) test("validateStreamID: " + row.name, () -> callbackRow(row));
        test("stream ids reach Java as the caller's text, outside the basic plane too", CallbackTests::streamIdText);
        test("a stream id that is not UTF-8 is rejected; one of 512 bytes arrives whole", CallbackTests::peerStreamIds);
        test("200 callers in a row leave no thread attached", CallbackTests::manyCallers);
        test("two listeners call back at the same time", CallbackTests::twoListeners);
        test("closing the listener frees its callback context", CallbackTests::contextFreedOnClose);
        return Check.finish();
    }

    /** Connects one caller to a fresh callback listener; the caller's connect result and key state. */
    static long[] connectOnce(Validator v, String callerPass, String streamId) throws Exception {
        long[] l = Srt.listener(v, "127.0.0.1", Bridge.AF_INET, true);
        long c = Srt.caller(api, callerPass, streamId);
        try {
            long r = api.srt_connect(0, c, "127.0.0.1", (int) l[1]);
            IntHolder km = new IntHolder(-1);
            api.srt_getsockflag_int(0, c, Srt.SRTO_SNDKMSTATE, km);
            if (r == 0) {
                api.srt_setsockflag_int(0, l[0], Srt.SRTO_RCVTIMEO, 5000);
                long a = Srt.accept(api, l[0]);
                yes(a > 0, "accepted on the listener's side");
                api.srt_close(0, a);
            }
            return new long[] {r, km.value};
        } finally {
            api.srt_close(0, c);
            v.srt_close(0, l[0]);
        }
    }

    static void callbackRow(Row row) throws Exception {
        Validator v = new Validator(row.rule);
        long[] r = connectOnce(v, row.callerPass, "row");
        eq(row.accepted ? 0L : -1L, r[0], "connect result");
        if (row.accepted) eq((long) row.kmState, r[1], "SRTO_SNDKMSTATE");
        eq(1, v.seen.size(), "one callback");
        eq("row", v.seen.get(0), "stream id");
        // the listener still answers the next caller
        Validator next = new Validator((id, p, q) -> 0);
        eq(0L, connectOnce(next, null, "next")[0], "next caller");
    }

    static void streamIdText() throws Exception {
        String id = "#!::r=live/\u00e9v\u00e9nement/\uD83D\uDE80,m=publish";
        Validator v = new Validator((s, p, r) -> 0);
        eq(0L, connectOnce(v, null, id)[0], "connect");
        eq(id, v.seen.get(0), "stream id as sent");
    }

    static Process peer(String... args) throws Exception {
        String[] cmd = new String[args.length + 1];
        cmd[0] = Bridge.property("qarvo.srt.peer");
        System.arraycopy(args, 0, cmd, 1, args.length);
        return new ProcessBuilder(cmd).redirectError(ProcessBuilder.Redirect.INHERIT).start();
    }

    static String peerCall(int port, String idHex) throws Exception {
        Process p = peer("call", "127.0.0.1", Integer.toString(port), idHex);
        try (BufferedReader r = new BufferedReader(new InputStreamReader(p.getInputStream()))) {
            String line = r.readLine();
            yes(p.waitFor(20, TimeUnit.SECONDS), "peer ended");
            return line;
        }
    }

    static void peerStreamIds() throws Exception {
        Validator v = new Validator((s, p, r) -> 0);
        long[] l = Srt.listener(v, "127.0.0.1", Bridge.AF_INET, true);
        try {
            eq("connect -1", peerCall((int) l[1], "ff6c6976652fc3"), "bytes that are not UTF-8: rejected");
            eq(0, v.seen.size(), "Java never asked");
            eq("connect -1", peerCall((int) l[1], "6f7665726c6f6e67c0af"), "an overlong form: rejected");
            StringBuilder hex = new StringBuilder();
            StringBuilder text = new StringBuilder();
            for (int i = 0; i < 512; i++) {
                char ch = (char) ('a' + i % 26);
                hex.append(String.format("%02x", (int) ch));
                text.append(ch);
            }
            CompletableFuture<Long> accepted = CompletableFuture.supplyAsync(() -> Srt.accept(api, l[0]));
            eq("connect 0", peerCall((int) l[1], hex.toString()), "512-byte stream id accepted");
            long a = accepted.get(10, TimeUnit.SECONDS);
            yes(a > 0, "accepted");
            api.srt_close(0, a);
            eq(text.toString(), v.seen.get(0), "512 characters");
        } finally {
            v.srt_close(0, l[0]);
        }
    }

    static void manyCallers() throws Exception {
        Validator v = new Validator((s, p, r) -> s.endsWith("7") ? -1 : 0);
        long[] l = Srt.listener(v, "127.0.0.1", Bridge.AF_INET, true);
        var threads = ManagementFactory.getThreadMXBean();
        try {
            // one caller first, so that the library's own threads exist before counting
            long warm = Srt.caller(api, null, "warm");
            eq(0L, api.srt_connect(0, warm, "127.0.0.1", (int) l[1]), "warm-up caller");
            api.srt_close(0, Srt.accept(api, l[0]));
            api.srt_close(0, warm);
            int before = threads.getThreadCount();
            for (int i = 0; i < 200; i++) {
                long c = Srt.caller(api, null, "caller-" + i);
                long r = api.srt_connect(0, c, "127.0.0.1", (int) l[1]);
                eq(i % 10 == 7 ? -1L : 0L, r, "caller " + i);
                if (r == 0) api.srt_close(0, Srt.accept(api, l[0]));
                api.srt_close(0, c);
            }
            eq(201, v.seen.size(), "every caller asked about");
            int after = threads.getThreadCount();
            yes(after <= before, "attached threads grew from " + before + " to " + after);
            for (java.lang.management.ThreadInfo t : threads.getThreadInfo(threads.getAllThreadIds())) {
                if (t != null) yes(!v.threads.contains(t.getThreadName()) || t.getThreadName().startsWith("main"),
                        "callback thread still attached: " + t.getThreadName());
            }
        } finally {
            v.srt_close(0, l[0]);
        }
    }

    static void twoListeners() throws Exception {
        CountDownLatch both = new CountDownLatch(2);
        Validator.Rule rule = (s, p, r) -> {
            both.countDown();
            return both.await(10, TimeUnit.SECONDS) ? 0 : -1;
        };
        Validator va = new Validator(rule), vb = new Validator(rule);
        long[] la = Srt.listener(va, "127.0.0.1", Bridge.AF_INET, true);
        long[] lb = Srt.listener(vb, "127.0.0.1", Bridge.AF_INET, true);
        long ca = Srt.caller(api, null, "a"), cb = Srt.caller(api, null, "b");
        api.srt_setsockflag_int(0, ca, Srt.SRTO_CONNTIMEO, 8000);
        api.srt_setsockflag_int(0, cb, Srt.SRTO_CONNTIMEO, 8000);
        try {
            CompletableFuture<Long> fa = CompletableFuture.supplyAsync(
                    () -> api.srt_connect(0, ca, "127.0.0.1", (int) la[1]));
            CompletableFuture<Long> fb = CompletableFuture.supplyAsync(
                    () -> api.srt_connect(0, cb, "127.0.0.1", (int) lb[1]));
            eq(0L, fa.get(30, TimeUnit.SECONDS), "caller a: both callbacks ran at once");
            eq(0L, fb.get(30, TimeUnit.SECONDS), "caller b");
        } finally {
            api.srt_close(0, ca);
            api.srt_close(0, cb);
            va.srt_close(0, la[0]);
            vb.srt_close(0, lb[0]);
        }
    }

    static WeakReference<Validator> listenAndClose() throws Exception {
        Validator v = new Validator((s, p, r) -> 0);
        long[] l = Srt.listener(v, "127.0.0.1", Bridge.AF_INET, true);
        yes(v.nativeCtxPtr != 0, "context stored in nativeCtxPtr");
        eq(0L, connectOnce(new Validator((s, p, r) -> 0), null, "x")[0], "a caller elsewhere");
        v.srt_close(0, l[0]);
        return new WeakReference<>(v);
    }

    static void contextFreedOnClose() throws Exception {
        WeakReference<Validator> ref = listenAndClose();
        for (int i = 0; i < 100 && ref.get() != null; i++) {
            System.gc();
            Thread.sleep(10);
        }
        yes(ref.get() == null, "the closed listener's Java object is still held by the bridge");
    }
}
