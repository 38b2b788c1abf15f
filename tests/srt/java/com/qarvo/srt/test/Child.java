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
        try (InputStream in = p.getInputStream()) {
            in.transferTo(out);
        }
        if (!p.waitFor(60, TimeUnit.SECONDS)) {
            p.destroyForcibly();
            throw new AssertionError("child " + mainClass + " did not end");
        }
        String text = out.toString(java.nio.charset.StandardCharsets.ISO_8859_1);
        return new Child(p.exitValue(), Arrays.asList(text.split("\n", -1)));
    }

    public static String defaultClassPath() {
        return System.getProperty("java.class.path");
    }
}
