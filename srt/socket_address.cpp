/*
 * Turns host text and a port into the address area that SRT calls take, and a peer address back
 * into text. A numeric host is tried in both families through parseAddress before any name lookup,
 * and setFamily restarts the area for each attempt. A returned length of 0 means that no address
 * was found.
 */
#include "socket_address.h"

#include <cstring>

namespace qarvo::srt {

int parseAddress(int family, const std::string& text, void* dst) {
  if (family != AF_INET && family != AF_INET6) return 0;
  const std::string head = text.substr(0, 65);
  // Parsing into a local buffer leaves dst untouched on failure.
  unsigned char buffer[16] = {};
  if (net::parseNumeric(family, head.c_str(), buffer) != 1) return 0;
  std::memcpy(dst, buffer, family == AF_INET ? 4 : 16);
  return 1;
}

namespace {

void setFamily(SocketAddressArea& a, int family, std::uint16_t port) {
  a = SocketAddressArea();
  if (family == AF_INET6) {
    a.v6.sin6_family = AF_INET6;
    a.v6.sin6_port = net::toNetwork16(port);
    a.length = sizeof(sockaddr_in6);
  } else {
    a.v4.sin_family = AF_INET;
    a.v4.sin_port = net::toNetwork16(port);
    a.length = sizeof(sockaddr_in);
  }
}

}  // namespace

SocketAddressArea createSocketAddress(const std::string& host, std::uint16_t port, int preferredFamily) {
  SocketAddressArea a;
  const int other = preferredFamily == AF_INET6 ? AF_INET : AF_INET6;
  if (host.empty()) {
    setFamily(a, preferredFamily, port);
    return a;
  }
  // For "::1" with AF_INET preferred, the first pass fails and the second restarts the area as
  // IPv6 with length 28.
  for (int family : {preferredFamily, other}) {
    setFamily(a, family, port);
    void* dst = family == AF_INET6 ? static_cast<void*>(&a.v6.sin6_addr) : static_cast<void*>(&a.v4.sin_addr);
    if (parseAddress(family, host, dst) == 1) return a;
  }
  // Clears the family and length left by the last numeric attempt, so a failed lookup returns
  // length 0.
  a = SocketAddressArea();
  net::AddrInfo* list = nullptr;
  if (net::resolve(host.c_str(), preferredFamily, &list) != 0 || !list) return a;
  // Only the first result is used. The port is filled in here because the lookup is given no
  // service.
  if (list->ai_family == AF_INET && list->ai_addrlen >= sizeof(sockaddr_in)) {
    std::memcpy(&a.v4, list->ai_addr, sizeof(sockaddr_in));
    a.v4.sin_port = net::toNetwork16(port);
    a.length = sizeof(sockaddr_in);
  } else if (list->ai_family == AF_INET6 && list->ai_addrlen >= sizeof(sockaddr_in6)) {
    std::memcpy(&a.v6, list->ai_addr, sizeof(sockaddr_in6));
    a.v6.sin6_port = net::toNetwork16(port);
    a.length = sizeof(sockaddr_in6);
  }
  net::freeResolved(list);
  return a;
}

// text and port change only on success.
bool describeAddress(const sockaddr* sa, std::string& text, int& port) {
  char buffer[64] = {};
  if (sa->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(sa);
    if (!net::printNumeric(AF_INET, &v4->sin_addr, buffer, sizeof buffer)) return false;
    port = net::fromNetwork16(v4->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (!net::printNumeric(AF_INET6, &v6->sin6_addr, buffer, sizeof buffer)) return false;
    port = net::fromNetwork16(v6->sin6_port);
  } else {
    return false;
  }
  text = buffer;
  return true;
}

}  // namespace qarvo::srt
