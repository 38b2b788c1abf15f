#include "srt_session.h"

#include <srt/srt.h>

#include <cstring>
#include <exception>

#include "lifecycle.h"
#include "net_portability.h"
#include "trace.h"

namespace qarvo::srt {

namespace {

// The only call of the deprecated socket constructor: sessions are IPv4
// datagram sockets by design.
SRTSOCKET makeIPv4Socket() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return srt_socket(AF_INET, SOCK_DGRAM, 0);
#pragma GCC diagnostic pop
}

// Drops the library's result: an option it refuses keeps its earlier value and the flow goes on.
void setInt(int socket, SRT_SOCKOPT opt, int value) {
  srt_setsockflag(socket, opt, &value, sizeof value);
}

// For callers that trace the outcome: 0 on success, SRT_ERROR (-1) when the option is refused.
int setIntResult(int socket, SRT_SOCKOPT opt, int value) {
  return srt_setsockflag(socket, opt, &value, sizeof value);
}

void setBool(int socket, SRT_SOCKOPT opt, bool value) {
  srt_setsockflag(socket, opt, &value, sizeof value);
}

// Keeps the low 16 bits of the port, so 70000 becomes 4464. An empty address gives 0, the wildcard
// address, which binds on every local interface.
sockaddr_in bindAddress(int port, const std::string& ip) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = net::toNetwork16(static_cast<std::uint16_t>(port & 0xFFFF));
  sa.sin_addr.s_addr = ip.empty() ? 0 : net::legacyParseIPv4(ip.c_str());
  return sa;
}

}  // namespace

SRTSession::SRTSession() = default;

// Only takes the socket out of the poll container. Closing the sockets and releasing the container
// is the work of closeSocket.
SRTSession::~SRTSession() {
  if (epollId_ != -1 && srtSocket_ != -1) srt_epoll_remove_usock(epollId_, srtSocket_);
}

void SRTSession::trace(std::string_view text) const {
  if (debug_) writeLine(text);
}

// Socket ids, sizes and results all widen to long long. A line with a text tail has no overload
// here, so setIPAddress and getIPAddress test debug_ themselves.
void SRTSession::trace(std::string_view text, long long value) const {
  if (debug_) writeLine(text, value);
}

void SRTSession::setDropMode(bool drop) {
  dropMode_ = drop;
  trace("Called SRTSession::setDropMode::drop: ", drop ? 1 : 0);
}
bool SRTSession::getDropMode() const {
  trace("Called SRTSession::getDropMode::drop: ", dropMode_ ? 1 : 0);
  return dropMode_;
}
void SRTSession::setTSBPDDelay(int delay) {
  tsbpdDelay_ = delay;
  trace("Called SRTSession::setTSBPDDelay::tsbpdDelay: ", delay);
}
int SRTSession::getTSBPDDelay() const {
  trace("Called SRTSession::getTSBPDDelay::tsbpdDelay: ", tsbpdDelay_);
  return tsbpdDelay_;
}
// Stored raw; mapSocketType translates it when bindPort or sendPort applies it. -1 means that no
// such option is set.
void SRTSession::setSRTSocketType(int type) {
  socketType_ = type;
  trace("Called SRTSession::setSRTSocketType: ", type);
}
int SRTSession::getSRTSocketType() const {
  trace("Called SRTSession::getSRTSocketType: ", socketType_);
  return socketType_;
}
int SRTSession::getKeyLength() const {
  trace("Called SRTSession::getKeyLength: Key length: ", keyLength_);
  return keyLength_;
}
std::string SRTSession::getPassPhrase() const {
  // The line names the call only: the passphrase is never written.
  trace("Called SRTSession::getPassPhrase: Passphrase: ");
  return std::string(passPhrase_.view());
}
// Stored unchecked: -1 counts as not set, and other values are cut to 16 bits when the address is
// built.
void SRTSession::setPort(int port) {
  port_ = port;
  trace("Called SRTSession::setPort: Port: ", port);
}
int SRTSession::getPort() const {
  trace("Called SRTSession::getPort: Port: ", port_);
  return port_;
}
// In milliseconds. createSRTSocket and bindPort round it down to whole seconds for the socket
// timeouts; bindPort2 uses its own fixed value.
void SRTSession::setPortTimeout(int ms) {
  portTimeout_ = ms;
  trace("Called SRTSession::setPortTimeout: ", ms);
}
int SRTSession::getPortTimeout() const {
  trace("Called SRTSession::getPortTimeout: ", portTimeout_);
  return portTimeout_;
}
// Not parsed here. Empty text lets a listener bind on every interface but makes sendPort fail.
void SRTSession::setIPAddress(std::string_view text) {
  ipAddress_.assign(text);
  if (debug_) writeLine("Called SRTSession::setIPAddress: IPAddress: ", std::string_view(ipAddress_));
}
std::string SRTSession::getIPAddress() const {
  if (debug_) writeLine("Called SRTSession::getIPAddress: IPAddress: ", std::string_view(ipAddress_));
  return ipAddress_;
}
void SRTSession::setSendBufferSize(int size) {
  sendBufferSize_ = size;
  trace("Called SRTSession::setSendBufferSize::bufferSize: ", size);
}
void SRTSession::setReceiveBufferSize(int size) {
  receiveBufferSize_ = size;
  trace("Called SRTSession::setReceiveBufferSize::bufferSize: ", size);
}
void SRTSession::setSendUDPBufferSize(int size) {
  sendUDPBufferSize_ = size;
  trace("Called SRTSession::setSendUDPBufferSize::bufferSize: ", size);
}
void SRTSession::setReceiveUDPBufferSize(int size) {
  receiveUDPBufferSize_ = size;
  trace("Called SRTSession::setReceiveUDPBufferSize::bufferSize: ", size);
}
int SRTSession::getSRTSocket() const {
  trace("Called SRTSession::getSRTSocket::srtSocket: ", srtSocket_);
  return srtSocket_;
}

// Lets through the listed option numbers and turns the combined latency option into the receiver's
// one. Other values give 0; for example 21 stays 21, while 40 and 50 become 0.
int SRTSession::mapSocketType(int type) const {
  if (type == SRTO_LATENCY) return SRTO_RCVLATENCY;
  if ((type >= 1 && type <= 22) || (type >= 24 && type <= 39) || type == 41 || type == 42) return type;
  return 0;
}

// With traced set, the lines show the result of each option call (0 or -1), not the timeout
// itself.
void SRTSession::setTimeouts(int socket, int ms, bool traced) {
  int r = setIntResult(socket, SRTO_SNDTIMEO, ms);
  if (traced) trace("Setting sendTimeout: ", r);
  r = setIntResult(socket, SRTO_RCVTIMEO, ms);
  if (traced) trace("Setting recvTimeout: ", r);
}

// A passphrase that the library refuses fails the flow: connecting without
// the encryption the settings ask for would be worse than not connecting.
bool SRTSession::applyPassPhrase(bool traced) {
  if (passPhrase_.empty()) return true;
  std::string_view text = passPhrase_.view();
  int r = srt_setsockflag(srtSocket_, SRTO_PASSPHRASE, text.data(), static_cast<int>(text.size()));
  if (traced) trace("Called SRTSession::setPassPhrase: Passphrase: ");
  return r != SRT_ERROR;
}

// Must run before bindPort, bindPort2 or sendPort, which work on the socket made here. The buffer
// sizes in particular have to be in place before the socket is bound.
void SRTSession::createSRTSocket() {
  trace("Called SRTSession::createSRTSocket");
  srtSocket_ = makeIPv4Socket();
  trace("Called SRTSession::createSRTSocket::srtSocket:: ", srtSocket_);
  // On failure srtSocket_ stays -1, which is how callers learn of it through getSRTSocket.
  if (srtSocket_ == -1) return;
  trace("Called SRTSession::createSRTSocket:: ******* created: ", srtSocket_);
  // Integer division drops the part below a second: 5999 gives 5000 ms, and 999 gives 0.
  setTimeouts(srtSocket_, 1000 * (portTimeout_ / 1000), false);
  setBool(srtSocket_, SRTO_TSBPDMODE, true);
  // When drop mode is off the option is not touched, so the library's default for the socket stays
  // in force.
  if (dropMode_) {
    trace("Called SRTSession::createSRTSocket::dropMode: ", 1);
    setBool(srtSocket_, SRTO_TLPKTDROP, true);
  }
  // 0 is a real setting and is applied; a negative delay leaves the library's latency alone.
  if (tsbpdDelay_ >= 0) {
    trace("Called SRTSession::createSRTSocket::tsbpdDelay: ", tsbpdDelay_);
    // The first covers what this end receives, the second what it asks of the peer's receiver, so
    // the delay is requested for both directions.
    setInt(srtSocket_, SRTO_RCVLATENCY, tsbpdDelay_);
    setInt(srtSocket_, SRTO_PEERLATENCY, tsbpdDelay_);
  }
  struct Size {
    int value;
    const char* text;
    SRT_SOCKOPT opt;
  };
  const Size sizes[] = {
      {sendBufferSize_, "Called SRTSession::createSRTSocket::sendBufferSize: ", SRTO_SNDBUF},
      {receiveBufferSize_, "Called SRTSession::createSRTSocket::receiveBufferSize: ", SRTO_RCVBUF},
      {sendUDPBufferSize_, "Called SRTSession::createSRTSocket::sendUDPBufferSize: ", SRTO_UDP_SNDBUF},
      {receiveUDPBufferSize_, "Called SRTSession::createSRTSocket::receiveUDPBufferSize: ", SRTO_UDP_RCVBUF},
  };
  // Zero or negative means "not set" (the fields start at -1) and keeps the library's default
  // size.
  for (const Size& s : sizes) {
    if (s.value <= 0) continue;
    trace(s.text, s.value);
    setInt(srtSocket_, s.opt, s.value);
  }
}

// Waits for one peer and returns its socket id, or -1. The steps are bind, options, listen, poll
// for a waiting connection, then accept. The listener stays open after a peer is accepted or the
// wait times out, until closeSocket.
int SRTSession::bindPort() {
  try {
    if (port_ == -1) {
      trace("Called SRTSession::bindPort: Port Not set ");
      return -1;
    }
    // Whole seconds, at least one: 5500 gives 5000 ms, and 400 gives 0, raised to 1000 ms. Only
    // the socket timeouts use this value.
    int seconds = portTimeout_ / 1000;
    trace("Called SRTSession::bindPort:settingTimeout: settingTimeout: ", seconds);
    if (seconds < 1) {
      trace("Called SRTSession::bindPort:settingTimeout: ResetTimeout to 1 ");
      seconds = 1;
    }
    const int timeoutMs = 1000 * seconds;
    setInt(srtSocket_, SRTO_RCVSYN, 1);

    // A session that listens again gives its earlier container back first.
    if (epollId_ != -1) srt_epoll_release(epollId_);
    epollId_ = srt_epoll_create();
    trace("Called SRTSession::bindPort:srt_epoll_create: ID: ", epollId_);
    if (epollId_ == -1) {
      trace("Called SRTSession::bindPort:srt_epoll_create: failed ");
      return -1;
    }
    // A listening socket reports IN when a connection is ready to be accepted.
    const int events = SRT_EPOLL_IN;
    srt_epoll_add_usock(epollId_, srtSocket_, &events);

    sockaddr_in sa = bindAddress(port_, ipAddress_);
    if (srt_bind(srtSocket_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == SRT_ERROR) {
      trace("Called SRTSession::bindPort:srt_bind: failed: ", -1);
      return -1;
    }
    // The listener turns the option off where sendPort turns it on. With SRTO_SENDER, for
    // instance, the caller is marked as the sender and the listener is not.
    if (socketType_ != -1) setBool(srtSocket_, static_cast<SRT_SOCKOPT>(mapSocketType(socketType_)), false);
    // Key length and passphrase are used in the handshake, so both must be set before srt_listen
    // lets peers in.
    if (keyLength_ > 0) {
      trace("Called SRTSession::bindPort:srtKeyLength: ", keyLength_);
      setInt(srtSocket_, SRTO_PBKEYLEN, keyLength_);
    }
    if (!applyPassPhrase()) return -1;
    trackListener(srtSocket_);  // closed by the last nativeShutdown if still open
    // Tracking comes before listening, so there is no moment when a listening socket is unknown to
    // the shutdown; a failed listen takes it off again.
    if (srt_listen(srtSocket_, 1) == SRT_ERROR) {
      untrackListener(srtSocket_);
      trace("Called SRTSession::bindPort:srt_listen: failed: ", -1);
      return -1;
    }
    trace("Called SRTSession::bindPort:continue:part1");
    setTimeouts(srtSocket_, timeoutMs, true);

    // readyCount goes in as the room in the array and comes back as the number of sockets ready.
    // Only the return value is used, since the container holds just the listener.
    SRTSOCKET ready[2];
    int readyCount = 2;
    // Waits for portTimeout_ as stored, not the rounded value: a setting of 400 waits 400 ms here.
    // The call returns -1 when the time runs out.
    int waited = srt_epoll_wait(epollId_, ready, &readyCount, nullptr, nullptr,
                                static_cast<int64_t>(portTimeout_), nullptr, nullptr, nullptr, nullptr);
    trace("Called SRTSession::bindPort:continue:part2");
    if (waited == -1) {
      trace("Called SRTSession::bindPort:Port timed out, failed connection ");
      return -1;
    }
    // The poll has done its work once a peer is waiting; the container itself lives on until
    // closeSocket or the next bindPort.
    srt_epoll_remove_usock(epollId_, srtSocket_);
    setBool(srtSocket_, SRTO_RCVSYN, true);

    sockaddr_in peer{};
    int peerLength = sizeof peer;
    srtBindPort_ = srt_accept(srtSocket_, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    // The accepted peer is a socket of its own, and receiveData waits on it, so it gets the
    // timeouts too.
    setTimeouts(srtBindPort_, timeoutMs, true);
  } catch (const std::exception& e) {
    writeLine("SRTSesson::bindPort:exception ", e.what());
  }
  if (srtBindPort_ == -1) {
    trace("Called SRTSession::bindPort:srt_accept Failed for some reason! ");
    return -1;
  }
  trace("Called SRTSession::bindPort:srtBindPort: Value: ", srtBindPort_);
  return srtBindPort_;
}

// Connects to the stored address as the caller. Returns 0 when connected, not a socket id as
// bindPort does, and -1 on failure. Later sends go through srtSocket_; srtBindPort_ plays no part.
int SRTSession::sendPort() {
  try {
    if (port_ == -1) {
      trace("Called SRTSession::sendPort: Port Not set ");
      return -1;
    }
    if (ipAddress_.empty()) {
      trace("Called SRTSession::sendPort: Destination IP not set ");
      return -1;
    }
    if (srtSocket_ == -1) {
      trace("Called SRTSession::sendPort: Socket Not Created ");
      return -1;
    }
    // Type, key length and passphrase must all be set before srt_connect, which starts the
    // handshake.
    if (socketType_ != -1) {
      const int option = mapSocketType(socketType_);
      trace("Called SRTSession::sendPort::socketType::RawType: ", socketType_);
      trace("Called SRTSession::sendPort::socketType::Type: ", option);
      setInt(srtSocket_, static_cast<SRT_SOCKOPT>(option), 1);
    }
    if (keyLength_ > 0) {
      trace("Called SRTSession::sendPort:srtKeyLength: ", keyLength_);
      setInt(srtSocket_, SRTO_PBKEYLEN, keyLength_);
    }
    if (!applyPassPhrase()) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = net::toNetwork16(static_cast<std::uint16_t>(port_ & 0xFFFF));
    // Unlike bindAddress, which parses with legacyParseIPv4, the destination must pass
    // parseNumeric; a result other than 1 ends the call before connecting.
    if (net::parseNumeric(AF_INET, ipAddress_.c_str(), &sa.sin_addr) != 1) return -1;
    return srt_connect(srtSocket_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } catch (const std::exception&) {
    return -1;
  }
}

int SRTSession::bindPort2() {
  try {
    if (port_ == -1) return -1;
    setTimeouts(srtSocket_, 4000, false);
    sockaddr_in sa = bindAddress(port_, ipAddress_);
    setBool(srtSocket_, SRTO_SNDSYN, false);
    if (srt_bind(srtSocket_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == SRT_ERROR) {
      srtBindPort_ = -1;
      return -1;
    }
    // The session's key length and passphrase hold for this listener too: one
    // that ignored them would accept callers in the clear although the
    // settings ask for encryption, and refuse the callers that encrypt.
    if (keyLength_ > 0) setInt(srtSocket_, SRTO_PBKEYLEN, keyLength_);
    if (!applyPassPhrase(false)) {
      srtBindPort_ = -1;
      return -1;
    }
    trackListener(srtSocket_);  // closed by the last nativeShutdown if still open
    if (srt_listen(srtSocket_, 2147483647) == SRT_ERROR) untrackListener(srtSocket_);
    sockaddr_in peer{};
    int peerLength = sizeof peer;
    srtBindPort_ = srt_accept(srtSocket_, reinterpret_cast<sockaddr*>(&peer), &peerLength);
  } catch (const std::exception& e) {
    writeLine("SRTSesson::bindPort2: ", e.what());
  }
  return srtBindPort_;
}

// Reads one message from the accepted peer, so bindPort or bindPort2 must have succeeded first.
// Returns its size, or -1 on error. Bytes past that size are left from before: a 188-byte message
// leaves the last 1128 bytes of the buffer unchanged.
int SRTSession::receiveData() {
  trace("Called SRTSession::receiveData: start ");
  int r = srt_recvmsg(srtBindPort_, reinterpret_cast<char*>(receiveBuffer_.data()), kMessageSize);
  trace("Called SRTSession::receiveData: end: size ", r);
  return r;
}

// Stages one message for sendData. A length above 1316 or below 0 returns -1 and keeps the message
// staged earlier.
int SRTSession::setData(const std::uint8_t* data, int length) {
  if (length > kMessageSize) {
    trace("Called SRTSession:setData: Buffer Too Large to set: ", length);
    return -1;
  }
  if (length < 0) return -1;
  // With length 0 nothing is read, so data may be null.
  if (length > 0) std::memcpy(sendBuffer_.data(), data, static_cast<std::size_t>(length));
  sendLength_ = length;
  trace("Called SRTSession:setData: Buffer set to: ", length);
  return length;
}

// Sends the staged message on srtSocket_. The buffer and its length are kept, so a second call
// without setData sends the same bytes again.
int SRTSession::sendData() {
  trace("Called SRTSession:sendData: start ");
  // -1 sets no time limit on the message, and 1 asks for delivery in order.
  int r = srt_sendmsg(srtSocket_, reinterpret_cast<const char*>(sendBuffer_.data()), sendLength_, -1, 1);
  trace("Called SRTSession:sendData: end: result: ", r);
  return r;
}

// Closes the main socket, then the accepted peer, then releases the poll container. An id that is
// still -1 is passed on too; the library answers with an error, which is ignored.
void SRTSession::closeSocket() {
  trace("Called SRTSession::closeSocket:: Called: ", srtSocket_);
  srt_close(srtSocket_);
  untrackListener(srtSocket_);
  trace("Called SRTSession::closeSocket:: Completed: ", srtSocket_);
  trace("Called SRTSession::closeSocket:: Called: ", srtBindPort_);
  srt_close(srtBindPort_);
  trace("Called SRTSession::closeSocket:: Completed: ", srtBindPort_);
  // A session that never ran bindPort has no container, so the "release Fail" line is normal for a
  // caller.
  if (srt_epoll_release(epollId_) == -1)
    trace("Called SRTSession::bindPort:srt_epoll_release Poller release Fail ");
  else
    trace("Called SRTSession::bindPort:srt_epoll_release Poller released: ", epollId_);
  trace("Called SRTSession::bindPort:closeSocket srtSocket: ", srtSocket_);
  trace("Called SRTSession::bindPort:closeSocket srtBindPort: ", srtBindPort_);
}

}  // namespace qarvo::srt
