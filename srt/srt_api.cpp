/*
 * Runs session operations behind integer handles, so that callers deal in plain values and a
 * session's std::exception becomes a fallback value. A handle is the address of an SRTSession made
 * by createSRTInstance and is usable until destroySRTInstance deletes it. The calls in between go
 * through guarded or guardedVoid, which skip a zero handle, run a small lambda on the session and
 * write a line for an exception where a text is given.
 */
#include "srt_api.h"

#include <cstring>
#include <exception>
#include <new>

#include "srt_session.h"
#include "trace.h"

namespace qarvo::srt::SRTAPI {

// Built during static initialisation, so static initialisers in other source files must not read
// it.
const std::string versionText = "Quorvane SRT Implementation 3.0, SRT version 1.5.1";

namespace {

// Handles are trusted as they come: Java owns them and the bridge keeps no table.
SRTSession* session(std::int64_t handle) {
  // Undoes the cast in createSRTInstance and checks nothing, so callers must rule out 0 before
  // they dereference the result.
  return reinterpret_cast<SRTSession*>(static_cast<std::intptr_t>(handle));
}

// Runs fn on the session: none gives fallback; a std::exception writes
// "text + message" (when text is given) and gives fallback.
template <class R, class Fn>
R guarded(std::int64_t handle, const char* text, R fallback, Fn fn) {
  if (handle == 0) return fallback;
  try {
    // The result is converted to R, the type of fallback, inside the try, so a std::string copy
    // that runs out of memory also ends in the fallback.
    return fn(*session(handle));
  } catch (const std::exception& e) {
    if (text) writeLine(text, e.what());
    return fallback;
  }
}

// A separate form for the setters, since guarded needs a fallback value to return and void has
// none. The caller gets no sign of a failure beyond the written line.
template <class Fn>
void guardedVoid(std::int64_t handle, const char* text, Fn fn) {
  if (handle == 0) return;
  try {
    fn(*session(handle));
  } catch (const std::exception& e) {
    if (text) writeLine(text, e.what());
  }
}

}  // namespace

std::int64_t createSRTInstance() {
  try {
    // A failed allocation and a constructor that throws a std::exception both end as 0, the handle
    // that the other functions treat as no session.
    return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(new SRTSession()));
  } catch (const std::exception& e) {
    writeLine("SRTAPI::createSRTInstance: ", e.what());
    return 0;
  }
}

int destroySRTInstance(std::int64_t handle) {
  if (handle == 0) return -1;
  try {
    // Nothing marks the handle as gone, so it must not be passed in again after this.
    delete session(handle);
    return 1;
  } catch (const std::exception& e) {
    writeLine("SRTAPI::destroySRTInstance: ", e.what());
    return -1;
  }
}

void setDebug(std::int64_t h, bool on) { guardedVoid(h, "SRTAPI::setDebug: ", [&](SRTSession& s) { s.setDebug(on); }); }
bool getDebug(std::int64_t h) { return guarded(h, nullptr, false, [](SRTSession& s) { return s.getDebug(); }); }
void setDropMode(std::int64_t h, bool d) { guardedVoid(h, "SRTAPI::setDropMode: ", [&](SRTSession& s) { s.setDropMode(d); }); }
bool getDropMode(std::int64_t h) { return guarded(h, "SRTAPI::getDropMode: ", false, [](SRTSession& s) { return s.getDropMode(); }); }
void setTSBPDDelay(std::int64_t h, int v) { guardedVoid(h, "SRTAPI::setTSBPDDelay: ", [&](SRTSession& s) { s.setTSBPDDelay(v); }); }
int getTSBPDDelay(std::int64_t h) { return guarded(h, nullptr, -1, [](SRTSession& s) { return s.getTSBPDDelay(); }); }
void setSocketType(std::int64_t h, int v) { guardedVoid(h, "SRTAPI::setSocketType ", [&](SRTSession& s) { s.setSRTSocketType(v); }); }
int getSocketType(std::int64_t h) { return guarded(h, "SRTAPI::getSocketType : ", -1, [](SRTSession& s) { return s.getSRTSocketType(); }); }
void createSocket(std::int64_t h) { guardedVoid(h, "SRTAPI::createSocket : ", [](SRTSession& s) { s.createSRTSocket(); }); }
int getSocket(std::int64_t h) { return guarded(h, "SRTAPI::getSocket : ", -1, [](SRTSession& s) { return s.getSRTSocket(); }); }
void setIPAddress(std::int64_t h, std::string_view t) { guardedVoid(h, "SRTAPI::setIPAddress : ", [&](SRTSession& s) { s.setIPAddress(t); }); }
std::string getIPAddress(std::int64_t h) { return guarded(h, nullptr, std::string(), [](SRTSession& s) { return s.getIPAddress(); }); }
void setKeyLength(std::int64_t h, int v) { guardedVoid(h, "SRTAPI::setKeyLength : ", [&](SRTSession& s) { s.setKeyLength(v); }); }
int getKeyLength(std::int64_t h) { return guarded(h, "SRTAPI::getKeyLength : ", -1, [](SRTSession& s) { return s.getKeyLength(); }); }
void setPort(std::int64_t h, int v) { guardedVoid(h, "SRTAPI::setPort : ", [&](SRTSession& s) { s.setPort(v); }); }
int getPort(std::int64_t h) { return guarded(h, "SRTAPI::getPort : ", -1, [](SRTSession& s) { return s.getPort(); }); }
void setPortTimeouT(std::int64_t h, int v) { guardedVoid(h, "SRTAPI::setPortTimeouT : ", [&](SRTSession& s) { s.setPortTimeout(v); }); }
int getPortTimeout(std::int64_t h) { return guarded(h, "SRTAPI::getPortTimeout : ", -1, [](SRTSession& s) { return s.getPortTimeout(); }); }

// The text is cut at the first zero byte: "ab\0cd" stores "ab", while "\0cd" becomes empty and
// changes nothing. A stored passphrase can therefore be replaced through this call but not
// cleared.
void setPassPhrase(std::int64_t h, std::string_view t) {
  // An empty passphrase (up to the first zero byte) keeps the stored one.
  std::string_view text = t.substr(0, t.find('\0'));
  if (text.empty()) return;
  guardedVoid(h, "SRTAPI::setPassPhrase : ", [&](SRTSession& s) { s.setPassPhrase(text); });
}
// The result is a plain std::string copy of the secret, so the caller has to wipe it, as the
// native does with ScopedWipe.
std::string getPassPhrase(std::int64_t h) {
  return guarded(h, "SRTAPI::getPassPhrase : ", std::string(), [](SRTSession& s) { return s.getPassPhrase(); });
}

int bindPort(std::int64_t h) { return guarded(h, "SRTAPI::bindPort : ", -1, [](SRTSession& s) { return s.bindPort(); }); }
int sendPort(std::int64_t h) { return guarded(h, nullptr, -1, [](SRTSession& s) { return s.sendPort(); }); }
int bindPort2(std::int64_t h) { return guarded(h, "SRTAPI::bindPort2 : ", -1, [](SRTSession& s) { return s.bindPort2(); }); }
int receiveData(std::int64_t h) { return guarded(h, "SRTAPI::receiveData : ", 0, [](SRTSession& s) { return s.receiveData(); }); }

// out must have room for kMessageSize bytes. It is written last, so false means that it is
// unchanged.
bool getData(std::int64_t h, std::uint8_t* out) {
  return guarded(h, "SRTAPI::getData : ", false, [&](SRTSession& s) {
    std::memcpy(out, s.getData(), SRTSession::kMessageSize);
    return true;
  });
}

// data may be null when length is out of range, which is how the native hands on a length to be
// refused. An exception gives -1 without a line.
int setData(std::int64_t h, const std::uint8_t* data, int length) {
  return guarded(h, nullptr, -1, [&](SRTSession& s) { return s.setData(data, length); });
}
int sendData(std::int64_t h) { return guarded(h, "SRTAPI::sendData : ", 0, [](SRTSession& s) { return s.sendData(); }); }
void closeSocket(std::int64_t h) { guardedVoid(h, "SRTAPI::closeSocket : ", [](SRTSession& s) { s.closeSocket(); }); }
void setSendBufferSize(std::int64_t h, int v) {
  guardedVoid(h, "SRTAPI::setSendBufferSize: ", [&](SRTSession& s) { s.setSendBufferSize(v); });
}
void setReceiveBufferSize(std::int64_t h, int v) {
  guardedVoid(h, "SRTAPI::setReceiveBufferSize: ", [&](SRTSession& s) { s.setReceiveBufferSize(v); });
}
void setSendUDPBufferSize(std::int64_t h, int v) {
  guardedVoid(h, "SRTAPI::setSendUDPBufferSize: ", [&](SRTSession& s) { s.setSendUDPBufferSize(v); });
}
void setReceiveUDPBufferSize(std::int64_t h, int v) {
  guardedVoid(h, "SRTAPI::setReceiveUDPBufferSize: ", [&](SRTSession& s) { s.setReceiveUDPBufferSize(v); });
}

}  // namespace qarvo::srt::SRTAPI
