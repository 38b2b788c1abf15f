package com.qarvo.kvb.protocol.srt.socket;

/** A String that a native hands back beside its result. */
public final class StringHolder {
    public String value;

    public StringHolder() {}

    public StringHolder(String value) {
        this.value = value;
    }
}
