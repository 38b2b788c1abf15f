// The DLL as a JVM loads it: LoadLibrary of srt-bridge.dll, every exported
// name resolved by GetProcAddress, and the natives driven with the JNI double.
//   srt-win-host selftest DLL EXPORTS      every name of EXPORTS resolves; sessions, stream ids accepted and refused
//   srt-win-host send-pattern DLL HOST PORT COUNT PASS KEYLEN
//   srt-win-host receive-pattern DLL COUNT PASS KEYLEN TIMEOUT_MS   (prints "port N", then listens)
//   srt-win-host send-ts DLL HOST PORT STREAMID FILE               (passphrase from QARVO_SRT_PASSPHRASE)
// Exit status 0 when everything held.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "scenarios.h"

using namespace qarvo::srt::test;

namespace {

HMODULE g_dll = nullptr;

void* lookup(const char* name) { return reinterpret_cast<void*>(GetProcAddress(g_dll, name)); }

// Every name of the export list, as a JVM resolves a class's natives.
int resolveAll(const char* exportsFile) {
  std::ifstream in(exportsFile);
  std::string line;
  int resolved = 0, missing = 0;
  while (std::getline(in, line)) {
    const auto hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
    if (line.empty()) continue;
    if (lookup(line.c_str())) {
      ++resolved;
    } else {
      std::printf("not exported: %s\n", line.c_str());
      ++missing;
    }
  }
  std::printf("resolved %d exported names by GetProcAddress\n", resolved);
  return missing == 0 && resolved > 0 ? 0 : 1;
}

int report(const char* what, const std::string& failure) {
  if (failure.empty()) {
    std::printf("ok: %s\n", what);
    return 0;
  }
  std::printf("FAILED: %s: %s\n", what, failure.c_str());
  return 1;
}

int selftest(Bridge& b, const char* exportsFile) {
  int failures = resolveAll(exportsFile);
  const std::string version = b.jd.utf8(b.n.s_srtGetNativeVersion(b.jd.env(), nullptr));
  std::printf("srtGetNativeVersion: %s\n", version.c_str());
  if (version.find("SRT version 1.5") == std::string::npos) ++failures;
  if (report("nativeInitialize", startBridge(b))) return 1;
  const SessionCase sessions[] = {
      {"listener and caller sessions, passphrase, key length 16", "dll secret 123", "dll secret 123", 16, false, 100, true},
      {"second listener session", nullptr, nullptr, 0, true, 100, true},
      {"a wrong passphrase does not connect", "dll secret 123", "dll secret 456", 16, false, 0, false},
  };
  for (const SessionCase& c : sessions) failures += report(c.name, runSessionCase(b, c));
  using A = StreamIdCase::Answer;
  const StreamIdCase ids[] = {
      {"a stream id accepted by validateStreamID", u"#!::r=live/dll,m=publish", A::Accept, "callback secret 1",
       "callback secret 1", 16, true},
      {"a stream id refused by validateStreamID", u"#!::r=live/nobody", A::Refuse, nullptr, nullptr, 0, false},
  };
  for (const StreamIdCase& c : ids) failures += report(c.name, runStreamIdCase(b, c));
  failures += report("rendezvous", runRendezvous(b, 50));
  failures += report("nativeShutdown", stopBridge(b));
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 3) {
    std::fprintf(stderr, "usage: srt-win-host selftest|send-pattern|receive-pattern|send-ts DLL ...\n");
    return 2;
  }
  const std::string command = argv[1];
  g_dll = LoadLibraryA(argv[2]);
  if (!g_dll) {
    std::printf("LoadLibrary %s failed: %lu\n", argv[2], GetLastError());
    return 1;
  }
  Bridge b;
  const std::string missing = resolveNatives(b.n, lookup);
  if (!missing.empty()) {
    std::printf("natives not found:%s\n", missing.c_str());
    return 1;
  }
  int r = 2;
  if (command == "selftest" && argc == 4) {
    r = selftest(b, argv[3]);
  } else if (command == "send-pattern" && argc == 8) {
    if (report("nativeInitialize", startBridge(b))) return 1;
    r = report("send", sendPattern(b, argv[3], std::atoi(argv[4]), argv[6], std::atoi(argv[7]), std::atoi(argv[5])));
    r |= report("nativeShutdown", stopBridge(b));
  } else if (command == "receive-pattern" && argc == 7) {
    if (report("nativeInitialize", startBridge(b))) return 1;
    r = report("receive", receivePattern(b, freePort(), argv[4], std::atoi(argv[5]), std::atoi(argv[3]), std::atoi(argv[6])));
    r |= report("nativeShutdown", stopBridge(b));
  } else if (command == "send-ts" && argc == 7) {
    const char* pass = std::getenv("QARVO_SRT_PASSPHRASE");
    if (report("nativeInitialize", startBridge(b))) return 1;
    r = report("send-ts", sendTransportStream(b, argv[3], std::atoi(argv[4]), argv[5], pass ? pass : "", argv[6]));
    r |= report("nativeShutdown", stopBridge(b));
  } else {
    std::fprintf(stderr, "srt-win-host: bad arguments for %s\n", command.c_str());
  }
  std::fflush(stdout);
  return r;
}
