package com.qarvo.srt.test;

import com.qarvo.kvb.protocol.srt.socket.SRTNativeAPI;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;

/** A listener whose validateStreamID runs a given rule and records the stream ids. */
public class Validator extends SRTNativeAPI {
    public interface Rule {
        int decide(String streamId, String[] passPhrase, boolean[] required) throws Exception;
    }

    public final List<String> seen = new CopyOnWriteArrayList<>();
    public final List<String> threads = new CopyOnWriteArrayList<>();
    private final Rule rule;

    public Validator(Rule rule) {
        this.rule = rule;
    }

    @Override
    public int validateStreamID(String streamId, String[] passPhrase, boolean[] required) {
        seen.add(streamId);
        threads.add(Thread.currentThread().getName());
        if (passPhrase.length != 1 || !"".equals(passPhrase[0]) || required.length != 1 || required[0]) {
            throw new IllegalStateException("arrays not prepared");
        }
        try {
            return rule.decide(streamId, passPhrase, required);
        } catch (RuntimeException e) {
            throw e;
        } catch (Exception e) {
            throw new RuntimeException(e);
        }
    }
}
