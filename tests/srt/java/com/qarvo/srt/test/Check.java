package com.qarvo.srt.test;

import java.util.ArrayList;
import java.util.List;
import java.util.Objects;

/** A small test runner: named cases, checks that throw, a closing count. */
public final class Check {
    public interface Body {
        void run() throws Exception;
    }

    private static int passed;
    private static int failed;
    private static final List<String> failures = new ArrayList<>();

    private Check() {}

    public static void test(String name, Body body) {
        try {
            body.run();
            passed++;
            System.out.println("[ PASS ] " + name);
        } catch (Throwable t) {
            failed++;
            failures.add(name);
            System.out.println("[ FAIL ] " + name + ": " + t);
            t.printStackTrace(System.out);
        }
        System.out.flush();
    }

    public static void eq(Object expected, Object actual, String what) {
        if (!Objects.equals(expected, actual)) {
            throw new AssertionError(what + ": expected <" + expected + "> but was <" + actual + ">");
        }
    }

    public static void yes(boolean condition, String what) {
        if (!condition) throw new AssertionError(what);
    }

    /** Prints the closing line and gives the exit code. */
    public static int finish() {
        for (String f : failures) System.out.println("failed: " + f);
        System.out.println(passed + " passed, " + failed + " failed");
        System.out.flush();
        return failed == 0 && passed > 0 ? 0 : 1;
    }
}
