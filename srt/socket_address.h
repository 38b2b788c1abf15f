// The address area that the raw socket natives hand to the SRT library.
#ifndef QARVO_SRT_SOCKET_ADDRESS_H
#define QARVO_SRT_SOCKET_ADDRESS_H

#include <cstdint>
#include <string>

#include "net_portability.h"

namespace qarvo::srt {

struct SocketAddressArea {
  union {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
    unsigned char raw[32];
  };
  int length = 0;  // 16, 28, or 0 when nothing was found
  SocketAddressArea() : raw{} {}
  const sockaddr* address() const { return &any; }
};

// Numeric parse of at most the first 65 characters; 1 on success, else 0.
int parseAddress(int family, const std::string& text, void* dst);

// host empty: the wildcard of the preferred family; else numeric in the
// preferred family, then the other, then a name lookup in the preferred one.
SocketAddressArea createSocketAddress(const std::string& host, std::uint16_t port, int preferredFamily);

// The peer's address text and host-order port; false for another family.
bool describeAddress(const sockaddr* sa, std::string& text, int& port);

}  // namespace qarvo::srt

#endif
