package com.qarvo.kvb.protocol.srt.model;

/** The session natives of the bridge: a session is a native handle (0: none). */
public final class SRTSessionNative {
    private SRTSessionNative() {}

    public static native int srtStartUp();
    public static native String srtGetNativeVersion();
    public static native long createInstance();
    public static native int destroyInstance(long handle);
    public static native void setDebug(long handle, boolean debug);
    public static native boolean getDebug(long handle);
    public static native void setDropMode(long handle, boolean drop);
    public static native boolean getDropMode(long handle);
    public static native void setTSBPDDelay(long handle, int delay);
    public static native int getTSBPDDelay(long handle);
    public static native void setSocketType(long handle, int type);
    public static native int getSocketType(long handle);
    public static native void createSocket(long handle);
    public static native int getSocket(long handle);
    public static native void setIPAddress(long handle, String address);
    public static native String getIPAddress(long handle);
    public static native void setKeyLength(long handle, int length);
    public static native int getKeyLength(long handle);
    public static native void setPort(long handle, int port);
    public static native int getPort(long handle);
    public static native void setPortTimeout(long handle, int ms);
    public static native int getPortTimeout(long handle);
    public static native void setPassPhrase(long handle, String passPhrase);
    public static native String getPassPhrase(long handle);
    public static native int openListenSocket(long handle);
    public static native int openSendSocket(long handle);
    public static native int openListenSocket2(long handle);
    public static native int receiveData(long handle);
    public static native byte[] getData(long handle);
    public static native void setData(long handle, byte[] data, int length);
    public static native int sendData(long handle);
    public static native void closeSocket(long handle);
    public static native void setSendBufferSize(long handle, int size);
    public static native void setReceiveBufferSize(long handle, int size);
    public static native void setSendUDPBufferSize(long handle, int size);
    public static native void setReceiveUDPBufferSize(long handle, int size);
}
