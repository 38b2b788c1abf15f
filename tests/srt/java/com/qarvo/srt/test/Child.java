package com.qarvo.srt.test;

import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * Runs a scenario class in a child virtual machine to read what the bridge
 * writes to standard output. The launch command comes from -Dqarvo.srt.child
 * (its words separated by '|'): plain java, or the in-process driver.
 */
public final class Child {
    public final int exitCode;
    public final List<String> lines;

    private Child(int exitCode, List<String> lines) {
        this.exitCode = exitCode;
        this.lines = lines;
    }

    public static Child run(String classPath, String mainClass, String... args) throws Exception {
        return runWithin(60, classPath, mainClass, args);
    }

    /** As run; a child that has not ended after the given seconds is killed and fails the test. */
    public static Child runWithin(int seconds, String classPath, String mainClass, String... args) throws Exception {
        List<String> command = new ArrayList<>();
        for (String word : Bridge.property("qarvo.srt.child").split("\\|")) {
            command.add(word.replace("@CLASSPATH@", classPath));
        }
        command.add("-Dqarvo.srt.bridge=" + Bridge.property("qarvo.srt.bridge"));
        command.add(mainClass);
        command.addAll(Arrays.asList(args));
        Process p = new ProcessBuilder(command).redirectErrorStream(false)
                .redirectError(ProcessBuilder.Redirect.INHERIT).start();
        p.getOutputStream().close();
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        Thread reader = new Thread(() -> {
            try (InputStream in = p.getInputStream()) {
                in.transferTo(out);
            } catch (java.io.IOException e) {
                // the child was killed
            }
        });
        reader.start();
        boolean ended = p.waitFor(seconds, TimeUnit.SECONDS);
        if (!ended) p.destroyForcibly().waitFor(10, TimeUnit.SECONDS);
        reader.join(10000);
        String text;
        synchronized (out) {
            text = out.toString(java.nio.charset.StandardCharsets.ISO_8859_1);
        }
        if (!ended) {
            throw new AssertionError("child " + mainClass + " did not end within " + seconds + " s; it wrote:\n" + text);
        }
        return new Child(p.exitValue(), Arrays.asList(text.split("\n", -1)));
    }

    public static String defaultClassPath() {
        return System.getProperty("java.class.path");
    }
}
