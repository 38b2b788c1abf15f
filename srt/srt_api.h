// The layer between the session natives and SRTSession: checks the handle,
// calls the session and keeps every std::exception inside the bridge.
#ifndef QARVO_SRT_API_H
#define QARVO_SRT_API_H

#include <cstdint>
#include <string>
#include <string_view>

namespace qarvo::srt {

class SRTSession;

namespace SRTAPI {

extern const std::string versionText;

std::int64_t createSRTInstance();
int destroySRTInstance(std::int64_t handle);
void setDebug(std::int64_t handle, bool on);
bool getDebug(std::int64_t handle);
void setDropMode(std::int64_t handle, bool drop);
bool getDropMode(std::int64_t handle);
void setTSBPDDelay(std::int64_t handle, int delay);
int getTSBPDDelay(std::int64_t handle);
void setSocketType(std::int64_t handle, int type);
int getSocketType(std::int64_t handle);
void createSocket(std::int64_t handle);
int getSocket(std::int64_t handle);
void setIPAddress(std::int64_t handle, std::string_view text);
std::string getIPAddress(std::int64_t handle);
void setKeyLength(std::int64_t handle, int length);
int getKeyLength(std::int64_t handle);
void setPort(std::int64_t handle, int port);
int getPort(std::int64_t handle);
void setPortTimeouT(std::int64_t handle, int ms);
int getPortTimeout(std::int64_t handle);
void setPassPhrase(std::int64_t handle, std::string_view text);
std::string getPassPhrase(std::int64_t handle);
int bindPort(std::int64_t handle);
int sendPort(std::int64_t handle);
int bindPort2(std::int64_t handle);
int receiveData(std::int64_t handle);
// Copies the receive buffer into out (1316 bytes); false when there is none.
bool getData(std::int64_t handle, std::uint8_t* out);
int setData(std::int64_t handle, const std::uint8_t* data, int length);
int sendData(std::int64_t handle);
void closeSocket(std::int64_t handle);
void setSendBufferSize(std::int64_t handle, int size);
void setReceiveBufferSize(std::int64_t handle, int size);
void setSendUDPBufferSize(std::int64_t handle, int size);
void setReceiveUDPBufferSize(std::int64_t handle, int size);

}  // namespace SRTAPI
}  // namespace qarvo::srt

#endif
