// A small SRT peer on libsrt for the bridge's tests, for what neither Java
// nor srt-live-transmit can send: stream ids as arbitrary bytes.
//   srt-test-peer call HOST PORT STREAMID_HEX   prints "connect <result>"
//   srt-test-peer listen HOST PORT              prints "port <n>", then "streamid <hex>"
#include <arpa/inet.h>
#include <srt/srt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Takes the digits two at a time, so "00ff41" gives the bytes 0x00, 0xFF and 0x41. A zero byte is
// kept, since the string carries its own length. An odd last digit is dropped, and std::stoi
// throws on a pair that is not hex.
std::string fromHex(const char* hex) {
  std::string out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return out;
}

std::string toHex(const char* bytes, int n) {
  std::string out;
  char b[3];
  for (int i = 0; i < n; ++i) {
    // The cast prevents sign extension: a char of 0x80 passed as a negative int would print as
    // ffffff80, which the three-byte buffer would cut to "ff".
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(bytes[i]));
    out += b;
  }
  return out;
}

sockaddr_in address(const char* host, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // HOST must be a dotted IPv4 address, as inet_pton looks up no names.
  inet_pton(AF_INET, host, &sa.sin_addr);
  return sa;
}

int call(const char* host, int port, const char* idHex) {
  SRTSOCKET s = srt_create_socket();
  std::string id = fromHex(idHex);
  int timeout = 3000;
  srt_setsockflag(s, SRTO_CONNTIMEO, &timeout, sizeof timeout);
  // Set before srt_connect, because the id travels in the handshake. The explicit size lets zero
  // bytes through.
  if (srt_setsockflag(s, SRTO_STREAMID, id.data(), static_cast<int>(id.size())) != 0) {
    std::printf("streamid refused\n");
    return 1;
  }
  sockaddr_in sa = address(host, port);
  int r = srt_connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // A refused or timed-out connection still exits with 0; the outcome is in the printed number.
  std::printf("connect %d\n", r);
  std::fflush(stdout);
  srt_close(s);
  return 0;
}

int listen(const char* host, int port) {
  SRTSOCKET s = srt_create_socket();
  sockaddr_in sa = address(host, port);
  if (srt_bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || srt_listen(s, 1) != 0) {
    std::printf("bind failed\n");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  sockaddr_storage peer{};
  int len = sizeof peer;
  SRTSOCKET a = srt_accept(s, reinterpret_cast<sockaddr*>(&peer), &len);
  if (a == SRT_INVALID_SOCK) {
    std::printf("accept failed\n");
    return 1;
  }
  char id[600] = {};
  // Goes in as the room in the buffer and comes back as the length of the id, which toHex needs
  // because the id may hold zero bytes.
  int idLength = sizeof id;
  srt_getsockflag(a, SRTO_STREAMID, id, &idLength);
  std::printf("streamid %s\n", toHex(id, idLength).c_str());
  std::fflush(stdout);
  srt_close(a);
  srt_close(s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: srt-test-peer call HOST PORT HEX | listen HOST PORT\n");
    return 2;
  }
  srt_startup();
  srt_setloglevel(3);  // errors only
  // Stays 2 for an unknown mode, and for "call" without exactly one id.
  int r = 2;
  if (std::strcmp(argv[1], "call") == 0 && argc == 5) r = call(argv[2], std::atoi(argv[3]), argv[4]);
  if (std::strcmp(argv[1], "listen") == 0) r = listen(argv[2], std::atoi(argv[3]));
  srt_cleanup();
  return r;
}
