// One end of one SRT connection, driven from Java through SRTSessionNative.
#ifndef QARVO_SRT_SESSION_H
#define QARVO_SRT_SESSION_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "secret_text.h"

namespace qarvo::srt {

class SRTSession {
 public:
  // The size of both buffers, the largest message setData takes and the room offered to each
  // receive (7 * 188 = 1316).
  static constexpr int kMessageSize = 1316;  // 7 transport-stream packets

  SRTSession();
  ~SRTSession();
  SRTSession(const SRTSession&) = delete;
  SRTSession& operator=(const SRTSession&) = delete;

  void setDebug(bool on) { debug_ = on; }
  bool getDebug() const { return debug_; }
  void setDropMode(bool drop);
  bool getDropMode() const;
  void setTSBPDDelay(int delay);
  int getTSBPDDelay() const;
  void setSRTSocketType(int type);
  int getSRTSocketType() const;
  void setKeyLength(int length) { keyLength_ = length; }
  int getKeyLength() const;
  void setPassPhrase(std::string_view text) { passPhrase_.assign(text); }
  std::string getPassPhrase() const;
  void setPort(int port);
  int getPort() const;
  void setPortTimeout(int ms);
  int getPortTimeout() const;
  void setIPAddress(std::string_view text);
  std::string getIPAddress() const;
  void setSendBufferSize(int size);
  void setReceiveBufferSize(int size);
  void setSendUDPBufferSize(int size);
  void setReceiveUDPBufferSize(int size);
  int getSRTSocket() const;
  // Points into the session, so it is valid only as long as the session lives, and the next
  // receiveData overwrites what it shows.
  const std::uint8_t* getData() const { return receiveBuffer_.data(); }

  int mapSocketType(int type) const;

  void createSRTSocket();
  int bindPort();
  int sendPort();
  int bindPort2();
  int receiveData();
  int setData(const std::uint8_t* data, int length);
  int sendData();
  void closeSocket();

  // For tests of the container's life.
  int epollId() const { return epollId_; }
  int acceptedSocket() const { return srtBindPort_; }

 private:
  void trace(std::string_view text) const;
  void trace(std::string_view text, long long value) const;
  void setTimeouts(int socket, int ms, bool traced);
  bool applyPassPhrase(bool traced = true);

  // The listener's or caller's own socket; the accepted peer is in srtBindPort_.
  int srtSocket_ = -1;
  int port_ = -1;
  int portTimeout_ = 5000;
  std::string ipAddress_;
  // Applied only when above 0.
  int keyLength_ = -1;
  SecretText passPhrase_;
  std::array<std::uint8_t, kMessageSize> receiveBuffer_{};
  std::array<std::uint8_t, kMessageSize> sendBuffer_{};
  // Bytes of sendBuffer_ in use, from 0 to kMessageSize; setData keeps it in range.
  int sendLength_ = 0;
  int srtBindPort_ = -1;
  int epollId_ = -1;
  bool debug_ = false;
  bool dropMode_ = true;
  int socketType_ = -1;
  // Milliseconds; negative leaves the library's latency.
  int tsbpdDelay_ = 400;
  int sendBufferSize_ = -1;
  int receiveBufferSize_ = -1;
  int sendUDPBufferSize_ = -1;
  int receiveUDPBufferSize_ = -1;
};

}  // namespace qarvo::srt

#endif
