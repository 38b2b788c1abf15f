package com.qarvo.kvb.protocol.srt.socket;

/** A double that a native hands back beside its result. */
public final class DoubleHolder {
    public double value;

    public DoubleHolder() {}

    public DoubleHolder(double value) {
        this.value = value;
    }
}
