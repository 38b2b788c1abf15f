package com.qarvo.kvb.protocol.srt.socket;

/** A long that a native hands back beside its result. */
public final class LongHolder {
    public long value;

    public LongHolder() {}

    public LongHolder(long value) {
        this.value = value;
    }
}
