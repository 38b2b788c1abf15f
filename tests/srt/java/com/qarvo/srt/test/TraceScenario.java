package com.qarvo.srt.test;

import static com.qarvo.kvb.protocol.srt.model.SRTSessionNative.*;

import java.util.ArrayList;
import java.util.List;

/**
 * Run in a child virtual machine by SessionTests: drives sessions with the
 * debug flag set and writes nothing itself, so its standard output is exactly
 * the bridge's trace. expected() is the trace it must give.
 */
public final class TraceScenario {
    static final String SECRET = "TopSecretPassphrase1";
    static final int[][] SOCKET_TYPES = {
        {1, 1}, {21, 21}, {22, 22}, {23, 43}, {24, 24}, {39, 39}, {40, 0}, {41, 41}, {42, 42}, {43, 0}, {0, 0}, {-5, 0}};

    public static void main(String[] args) throws Exception {
        Bridge.load();
        long h = createInstance();
        setDebug(h, true);
        setDropMode(h, false);
        getDropMode(h);
        setTSBPDDelay(h, 250);
        getTSBPDDelay(h);
        setSocketType(h, 23);
        getSocketType(h);
        setKeyLength(h, 16);
        getKeyLength(h);
        setPassPhrase(h, SECRET);
        getPassPhrase(h);
        setPort(h, 70000);
        getPort(h);
        setPortTimeout(h, 999);
        getPortTimeout(h);
        setIPAddress(h, "127.0.0.1");
        getIPAddress(h);
        setSendBufferSize(h, 0);
        setReceiveBufferSize(h, 0);
        setSendUDPBufferSize(h, 0);
        setReceiveUDPBufferSize(h, 0);
        getSocket(h);
        closeSocket(h);
        // The listener flow with a 999 ms port time-out and no caller.
        setPort(h, Bridge.freePort());
        setSendUDPBufferSize(h, 200000);
        createSocket(h);
        openListenSocket(h);
        closeSocket(h);
        destroyInstance(h);

        long c = createInstance();
        setDebug(c, true);
        openSendSocket(c);
        openListenSocket(c);
        setPort(c, 9);
        openSendSocket(c);
        setIPAddress(c, "not-numeric");
        openSendSocket(c);
        createSocket(c);
        for (int[] t : SOCKET_TYPES) {
            setSocketType(c, t[0]);
            openSendSocket(c);
        }
        setData(c, new byte[1400], 1317);
        setData(c, new byte[1400], -3);
        setData(c, new byte[1400], 100);
        sendData(c);
        receiveData(c);
        closeSocket(c);
        destroyInstance(c);
        System.exit(0);
    }

    static List<String> expected() {
        List<String> e = new ArrayList<>(List.of(
            "Called SRTSession::setDropMode::drop: 0",
            "Called SRTSession::getDropMode::drop: 0",
            "Called SRTSession::setTSBPDDelay::tsbpdDelay: 250",
            "Called SRTSession::getTSBPDDelay::tsbpdDelay: 250",
            "Called SRTSession::setSRTSocketType: 23",
            "Called SRTSession::getSRTSocketType: 23",
            "Called SRTSession::getKeyLength: Key length: 16",
            "Called SRTSession::getPassPhrase: Passphrase: ",
            "Called SRTSession::setPort: Port: 70000",
            "Called SRTSession::getPort: Port: 70000",
            "Called SRTSession::setPortTimeout: 999",
            "Called SRTSession::getPortTimeout: 999",
            "Called SRTSession::setIPAddress: IPAddress: 127.0.0.1",
            "Called SRTSession::getIPAddress: IPAddress: 127.0.0.1",
            "Called SRTSession::setSendBufferSize::bufferSize: 0",
            "Called SRTSession::setReceiveBufferSize::bufferSize: 0",
            "Called SRTSession::setSendUDPBufferSize::bufferSize: 0",
            "Called SRTSession::setReceiveUDPBufferSize::bufferSize: 0",
            "Called SRTSession::getSRTSocket::srtSocket: -1",
            "Called SRTSession::closeSocket:: Called: -1",
            "Called SRTSession::closeSocket:: Completed: -1",
            "Called SRTSession::closeSocket:: Called: -1",
            "Called SRTSession::closeSocket:: Completed: -1",
            "Called SRTSession::bindPort:srt_epoll_release Poller release Fail ",
            "Called SRTSession::bindPort:closeSocket srtSocket: -1",
            "Called SRTSession::bindPort:closeSocket srtBindPort: -1",
            "re:Called SRTSession::setPort: Port: \\d+",
            "Called SRTSession::setSendUDPBufferSize::bufferSize: 200000",
            "Called SRTSession::createSRTSocket",
            "re:Called SRTSession::createSRTSocket::srtSocket:: \\d+",
            "re:Called SRTSession::createSRTSocket:: \\*{7} created: \\d+",
            "Called SRTSession::createSRTSocket::tsbpdDelay: 250",
            "Called SRTSession::createSRTSocket::sendUDPBufferSize: 200000",
            "Called SRTSession::bindPort:settingTimeout: settingTimeout: 0",
            "Called SRTSession::bindPort:settingTimeout: ResetTimeout to 1 ",
            "re:Called SRTSession::bindPort:srt_epoll_create: ID: \\d+",
            "Called SRTSession::bindPort:srtKeyLength: 16",
            "Called SRTSession::setPassPhrase: Passphrase: ",
            "Called SRTSession::bindPort:continue:part1",
            "Setting sendTimeout: 0",
            "Setting recvTimeout: 0",
            "Called SRTSession::bindPort:continue:part2",
            "Called SRTSession::bindPort:Port timed out, failed connection ",
            "re:Called SRTSession::closeSocket:: Called: \\d+",
            "re:Called SRTSession::closeSocket:: Completed: \\d+",
            "Called SRTSession::closeSocket:: Called: -1",
            "Called SRTSession::closeSocket:: Completed: -1",
            "re:Called SRTSession::bindPort:srt_epoll_release Poller released: \\d+",
            "re:Called SRTSession::bindPort:closeSocket srtSocket: \\d+",
            "Called SRTSession::bindPort:closeSocket srtBindPort: -1",
            "Called SRTSession::sendPort: Port Not set ",
            "Called SRTSession::bindPort: Port Not set ",
            "Called SRTSession::setPort: Port: 9",
            "Called SRTSession::sendPort: Destination IP not set ",
            "Called SRTSession::setIPAddress: IPAddress: not-numeric",
            "Called SRTSession::sendPort: Socket Not Created ",
            "Called SRTSession::createSRTSocket",
            "re:Called SRTSession::createSRTSocket::srtSocket:: \\d+",
            "re:Called SRTSession::createSRTSocket:: \\*{7} created: \\d+",
            "Called SRTSession::createSRTSocket::dropMode: 1",
            "Called SRTSession::createSRTSocket::tsbpdDelay: 400"));
        for (int[] t : SOCKET_TYPES) {
            e.add("Called SRTSession::setSRTSocketType: " + t[0]);
            e.add("Called SRTSession::sendPort::socketType::RawType: " + t[0]);
            e.add("Called SRTSession::sendPort::socketType::Type: " + t[1]);
        }
        e.addAll(List.of(
            "Called SRTSession:setData: Buffer Too Large to set: 1317",
            "Called SRTSession:setData: Buffer set to: 100",
            "Called SRTSession:sendData: start ",
            "Called SRTSession:sendData: end: result: -1",
            "Called SRTSession::receiveData: start ",
            "Called SRTSession::receiveData: end: size -1",
            "re:Called SRTSession::closeSocket:: Called: \\d+",
            "re:Called SRTSession::closeSocket:: Completed: \\d+",
            "Called SRTSession::closeSocket:: Called: -1",
            "Called SRTSession::closeSocket:: Completed: -1",
            "Called SRTSession::bindPort:srt_epoll_release Poller release Fail ",
            "re:Called SRTSession::bindPort:closeSocket srtSocket: \\d+",
            "Called SRTSession::bindPort:closeSocket srtBindPort: -1"));
        return e;
    }
}
