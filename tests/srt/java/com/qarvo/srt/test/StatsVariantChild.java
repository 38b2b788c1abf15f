package com.qarvo.srt.test;

import com.qarvo.kvb.protocol.srt.socket.SRTNativeAPI;
import com.qarvo.kvb.protocol.srt.socket.SRTNativeTraceStats;

/** Run by StatsTests with a statistics class that lacks pktRcvBelated first on the class path. */
public final class StatsVariantChild {
    public static void main(String[] args) {
        Bridge.load();
        SRTNativeAPI api = new SRTNativeAPI();
        try {
            api.nativeInitialize();
            System.out.println("nativeInitialize returned normally");
        } catch (Throwable t) {
            System.out.println("nativeInitialize raised " + t.getClass().getName());
        }
        long sock = Srt.socket(api, Bridge.AF_INET);
        System.out.println("srt_bistats " + api.srt_bistats(0, sock, new SRTNativeTraceStats(), 0, 0));
        api.srt_close(0, sock);
        System.out.flush();
        System.exit(0);
    }
}
