package com.qarvo.srt.bench;

import static com.qarvo.kvb.protocol.srt.model.SRTSessionNative.*;

import com.qarvo.kvb.protocol.srt.socket.SRTNativeAPI;
import java.net.DatagramSocket;
import java.net.InetAddress;
import java.util.concurrent.atomic.AtomicLong;

/**
 * 1316-byte messages on loopback through the session natives: a Java sender
 * (openSendSocket, setData, sendData) and a Java receiver (openListenSocket2,
 * receiveData, getData). The last messages carry an end mark. Both sockets run
 * with the bandwidth limit and the buffers the caller gives, so that the
 * transport, not libsrt's default live-mode limit of 1 Gbit/s, sets the pace.
 */
public final class SessionTraffic {
    static final int SRTO_MAXBW = 16;
    private static SRTNativeAPI api;

    private SessionTraffic() {}

    /** A session with the benchmark's settings, its socket made; maxBw in bytes per second. */
    static long session(int port, long maxBw, int udpBuffer) {
        long s = createInstance();
        setPort(s, port);
        setIPAddress(s, "127.0.0.1");
        setTSBPDDelay(s, 20);
        setSendUDPBufferSize(s, udpBuffer);
        setReceiveUDPBufferSize(s, udpBuffer);
        createSocket(s);
        if (api.srt_setsockflag_long(0, getSocket(s), SRTO_MAXBW, maxBw) != 0) {
            throw new IllegalStateException("SRTO_MAXBW refused");
        }
        return s;
    }

    /**
     * {messages received, nanoseconds from the first message to the end mark},
     * or null; maxBw in bytes per second, the UDP buffers in bytes.
     */
    public static long[] run(String bridge, int messages, long maxBw, int udpBuffer) throws Exception {
        if (api == null) {
            System.load(bridge);
            api = new SRTNativeAPI();
            api.nativeInitialize();
        }
        int port;
        try (DatagramSocket s = new DatagramSocket(0, InetAddress.getByName("127.0.0.1"))) {
            port = s.getLocalPort();
        }
        long listener = session(port, maxBw, udpBuffer);
        AtomicLong received = new AtomicLong(), elapsed = new AtomicLong(-1);
        Thread receiver = new Thread(() -> {
            if (openListenSocket2(listener) <= 0) return;
            long first = 0;
            long n = 0;
            while (true) {
                int r = receiveData(listener);
                if (r <= 0) break;
                byte[] data = getData(listener);
                if (n == 0) first = System.nanoTime();
                if (data[0] == 1) break;
                n++;
            }
            received.set(n);
            elapsed.set(System.nanoTime() - first);
        });
        receiver.start();
        while (api.srt_getsockstate(0, getSocket(listener)) != 3 && receiver.isAlive()) Thread.sleep(1);
        long caller = session(port, maxBw, udpBuffer);
        if (openSendSocket(caller) != 0) {
            api.srt_close(0, getSocket(listener));
            receiver.join();
            return null;
        }
        byte[] message = new byte[1316];
        for (int i = 0; i < messages; i++) {
            message[1] = (byte) i;
            setData(caller, message, message.length);
            sendData(caller);
        }
        message[0] = 1;
        setData(caller, message, message.length);
        for (int i = 0; i < 20 && receiver.isAlive(); i++) {
            sendData(caller);
            Thread.sleep(1);
        }
        receiver.join(10000);
        closeSocket(caller);
        destroyInstance(caller);
        closeSocket(listener);
        destroyInstance(listener);
        return new long[] {received.get(), elapsed.get()};
    }
}
