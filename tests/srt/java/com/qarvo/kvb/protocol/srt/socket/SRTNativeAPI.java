package com.qarvo.kvb.protocol.srt.socket;

/**
 * The raw socket natives. The first argument of the socket natives is an
 * instance handle that the bridge does not read. A listener made with
 * srt_listenbacklog asks validateStreamID about every caller.
 */
public class SRTNativeAPI {
    /** The bridge's callback context of the last srt_listenbacklog. */
    public long nativeCtxPtr;

    /**
     * Decides on one caller: -1 rejects, anything else accepts. passPhrase[0]
     * (the empty string on entry) becomes the connection's passphrase; null
     * sets none; required[0] true rejects a caller without one.
     */
    public int validateStreamID(String streamId, String[] passPhrase, boolean[] required) {
        return 0;
    }

    public native int nativeInitialize();
    public native int nativeShutdown();
    public native long createInstance();
    public native int destroyInstance(long instance);
    public native int srt_setloglevel(int level);
    public native long srt_socket(long instance, int af, int type, int protocol, LongHolder socket);
    public native long srt_close(long instance, long sock);
    public native long srt_bind(long instance, long sock, String host, int port);
    public native int srt_listen(long instance, long sock);
    public native int srt_listenbacklog(long instance, long sock, int backlog);
    public native int srt_accept(long instance, long sock, StringHolder host, IntHolder port);
    public native long srt_connect(long instance, long sock, String host, int port);
    public native long srt_rendezvous(long instance, long sock, String localHost, int localPort,
                                      String remoteHost, int remotePort);
    public native long srt_getsockflag_boolean(long instance, long sock, int option, BooleanHolder value);
    public native long srt_getsockflag_double(long instance, long sock, int option, DoubleHolder value);
    public native long srt_getsockflag_int(long instance, long sock, int option, IntHolder value);
    public native long srt_getsockflag_long(long instance, long sock, int option, LongHolder value);
    public native long srt_getsockflag_string(long instance, long sock, int option, StringHolder value);
    public native long srt_setsockflag_boolean(long instance, long sock, int option, boolean value);
    public native long srt_setsockflag_double(long instance, long sock, int option, double value);
    public native long srt_setsockflag_int(long instance, long sock, int option, int value);
    public native long srt_setsockflag_long(long instance, long sock, int option, long value);
    public native long srt_setsockflag_string(long instance, long sock, int option, String value);
    public native long srt_send(long instance, long sock, byte[] data, int offset, int length);
    public native int srt_recv(long instance, long sock, byte[] data, int length);
    public native long srt_getsockstate(long instance, long sock);
    public native long srt_bistats(long instance, long sock, SRTNativeTraceStats stats, int clear, int instantaneous);
}
