package com.qarvo.srt.test;

import com.qarvo.kvb.protocol.srt.socket.SRTNativeAPI;

/** A listener for the native tests: answers every caller with a fixed value and counts the calls. */
public final class FixedValidator extends SRTNativeAPI {
    public volatile int answer;
    public volatile int calls;
    public volatile String lastId;

    public FixedValidator(int answer) {
        this.answer = answer;
    }

    @Override
    public int validateStreamID(String streamId, String[] passPhrase, boolean[] required) {
        calls++;
        lastId = streamId;
        passPhrase[0] = null;
        return answer;
    }
}
