package com.qarvo.srt.test;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * Runs a scenario class in a child virtual machine to read what the bridge
 * writes to standard output. The launch command comes from -Dqarvo.srt.child
 * (its words separated by '|'): plain java, or the in-process driver.
 */
public final class Child {
    public final int exitCode;
    public final List<String> lines;
    /** For endsAfter: milliseconds from the mark line to the child's end. */
    public final long msAfterMark;

    private Child(int exitCode, List<String> lines, long msAfterMark) {
        this.exitCode = exitCode;
        this.lines = lines;
        this.msAfterMark = msAfterMark;
    }

    public static Child run(String classPath, String mainClass, String... args) throws Exception {
        return runWithin(60, classPath, mainClass, args);
    }

    /** As run; a child that has not ended after the given seconds is killed and fails the test. */
    public static Child runWithin(int seconds, String classPath, String mainClass, String... args) throws Exception {
        Running r = new Running(classPath, mainClass, null, args);
        boolean ended = r.process.waitFor(seconds, TimeUnit.SECONDS);
        return r.finish(ended, "within " + seconds + " s", 0);
    }

    /**
     * Runs a child until it writes the line mark (within startSeconds, else it
     * is killed and the test fails); then, when terminate is set, sends it
     * SIGTERM, as a service manager stops a server. A child
     * that has not ended endSeconds after the mark is killed and fails the test.
     */
    public static Child endsAfter(String mark, boolean terminate, int startSeconds, int endSeconds, String classPath,
            String mainClass, String... args) throws Exception {
        Running r = new Running(classPath, mainClass, mark, args);
        if (!r.marked.await(startSeconds, TimeUnit.SECONDS)) {
            r.finish(false, "(no line \"" + mark + "\" within " + startSeconds + " s)", 0);
        }
        long markedAt = System.nanoTime();
        if (terminate) r.process.toHandle().destroy();  // SIGTERM; Process.destroy would also close the pipes
        boolean ended = r.process.waitFor(endSeconds, TimeUnit.SECONDS);
        long ms = (System.nanoTime() - markedAt) / 1_000_000;
        return r.finish(ended, "within " + endSeconds + " s of \"" + mark + "\"" + (terminate ? " and SIGTERM" : ""), ms);
    }

    public static String defaultClassPath() {
        return System.getProperty("java.class.path");
    }

    /** A started child and the thread that reads its standard output by lines. */
    private static final class Running {
        final Process process;
        final String mainClass;
        final CountDownLatch marked = new CountDownLatch(1);
        final List<String> out = new ArrayList<>();
        final Thread reader;

        Running(String classPath, String mainClass, String mark, String... args) throws Exception {
            this.mainClass = mainClass;
            List<String> command = new ArrayList<>();
            for (String word : Bridge.property("qarvo.srt.child").split("\\|")) {
                command.add(word.replace("@CLASSPATH@", classPath));
            }
            command.add("-Dqarvo.srt.bridge=" + Bridge.property("qarvo.srt.bridge"));
            command.add(mainClass);
            command.addAll(Arrays.asList(args));
            process = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
            process.getOutputStream().close();
            reader = new Thread(() -> {
                try (BufferedReader in = new BufferedReader(
                        new InputStreamReader(process.getInputStream(), StandardCharsets.ISO_8859_1))) {
                    for (String line; (line = in.readLine()) != null;) {
                        synchronized (out) {
                            out.add(line);
                        }
                        if (line.equals(mark)) marked.countDown();
                    }
                } catch (java.io.IOException e) {
                    // the child was killed
                }
            });
            reader.start();
        }

        /** The child's result; a child that has not ended is killed and fails the test. */
        Child finish(boolean ended, String bound, long msAfterMark) throws Exception {
            if (!ended) process.destroyForcibly().waitFor(10, TimeUnit.SECONDS);
            reader.join(10000);
            List<String> lines;
            synchronized (out) {
                lines = new ArrayList<>(out);
            }
            if (!ended) {
                throw new AssertionError("child " + mainClass + " did not end " + bound + "; it wrote:\n"
                        + String.join("\n", lines));
            }
            lines.add("");  // as the text split at its last end of line
            return new Child(process.exitValue(), lines, msAfterMark);
        }
    }
}
