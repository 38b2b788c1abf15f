package com.qarvo.kvb.protocol.srt.socket;

/** A int that a native hands back beside its result. */
public final class IntHolder {
    public int value;

    public IntHolder() {}

    public IntHolder(int value) {
        this.value = value;
    }
}
