package com.qarvo.kvb.protocol.srt.socket;

/** A boolean that a native hands back beside its result. */
public final class BooleanHolder {
    public boolean value;

    public BooleanHolder() {}

    public BooleanHolder(boolean value) {
        this.value = value;
    }
}
