// The socket-address services the bridge needs from the platform: numeric
// address parsing and printing, name resolution and byte order. POSIX here,
// Windows Sockets on Windows; nothing else in the bridge includes a socket
// header of the platform.
#ifndef QARVO_SRT_NET_PORTABILITY_H
#define QARVO_SRT_NET_PORTABILITY_H

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace qarvo::srt::net {

inline std::uint16_t toNetwork16(std::uint16_t v) { return htons(v); }
inline std::uint16_t fromNetwork16(std::uint16_t v) { return ntohs(v); }

// 1 when text is a numeric address of the family (dst gets 4 or 16 bytes).
inline int parseNumeric(int family, const char* text, void* dst) {
  return inet_pton(family, text, dst);
}

// The numeric text of a 4- or 16-byte address, or nullptr.
inline const char* printNumeric(int family, const void* src, char* dst, std::size_t size) {
  return inet_ntop(family, src, dst, static_cast<socklen_t>(size));
}

// The classic inet_addr rules (dotted forms with fewer parts, octal and hex
// parts); INADDR_NONE for text it does not take.
inline std::uint32_t legacyParseIPv4(const char* text) {
  return static_cast<std::uint32_t>(inet_addr(text));
}

using AddrInfo = struct addrinfo;

inline int resolve(const char* host, int family, AddrInfo** out) {
  AddrInfo hints{};
  hints.ai_family = family;
  return getaddrinfo(host, nullptr, &hints, out);
}

inline void freeResolved(AddrInfo* list) { freeaddrinfo(list); }

}  // namespace qarvo::srt::net

#endif
