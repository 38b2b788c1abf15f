// 1316-byte messages over SRT on loopback: through the bridge's session
// natives from Java (a Java sender and a Java receiver, the JVM started in
// this process), and the same traffic through plain libsrt calls. Prints the
// messages per second of each and their ratio. Both runs raise the bandwidth
// limit (SRTO_MAXBW; libsrt's live mode otherwise stops near 1 Gbit/s, about
// 95k such messages a second) and the UDP buffers on both sides, so that the
// figures show what the transport itself carries.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <jni.h>
#include <srt/srt.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// Measures how many fixed-size messages per second cross an SRT connection on loopback, once
// through a Java method called over JNI and once through direct libsrt calls. Both benchmarks
// supply their own measured time and leave an average rate in a global, which main reads after the
// run to print the ratio. main starts libsrt and then the JVM before any benchmark, since the Java
// run depends on the environment, class and method that startJvm stores.
constexpr int kMessages = 300000;
constexpr int kMessageSize = 1316;
// 10,000,000,000 / 8 = 1,250,000,000. The dividend does not fit in 32 bits, so the constant is
// worked out in 64.
constexpr std::int64_t kMaxBandwidth = 10'000'000'000 / 8;  // bytes per second: 10 Gbit/s
constexpr int kUdpBuffer = 4 << 20;                          // bytes; the kernel may cap it lower

// A JNIEnv is valid only on its own thread, here the one that created the JVM, so the Java
// benchmark must run on main's thread.
JNIEnv* g_env = nullptr;
jclass g_traffic = nullptr;
jmethodID g_run = nullptr;
// Zero until the benchmark has finished; main prints the comparison only when both are above zero.
double g_javaRate = 0, g_nativeRate = 0;

bool startJvm() {
  std::string cp = std::string("-Djava.class.path=") + SRT_JAVA_CLASSES;
  // The option points into cp, which must therefore stay alive until JNI_CreateJavaVM returns.
  JavaVMOption options[1];
  options[0].optionString = cp.data();
  JavaVMInitArgs init{};
  init.version = JNI_VERSION_10;
  init.nOptions = 1;
  init.options = options;
  JavaVM* vm = nullptr;
  if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&g_env), &init) != JNI_OK) return false;
  g_traffic = g_env->FindClass("com/qarvo/srt/bench/SessionTraffic");
  if (!g_traffic) return false;
  // The signature takes a string, an int, a long and an int and returns a long array. The variadic
  // call in the benchmark is not checked by the compiler, so its arguments must keep these types
  // and this order.
  g_run = g_env->GetStaticMethodID(g_traffic, "run", "(Ljava/lang/String;IJI)[J");
  return g_run != nullptr;
}

// Binds a UDP socket to port 0, which makes the kernel choose a free port, and reads the choice
// back with getsockname. The socket is closed so that srt_bind can take the port afterwards.
int freePort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

void BM_SessionNativesFromJava(benchmark::State& state) {
  double messages = 0, seconds = 0;
  for (auto _ : state) {
    jstring bridge = g_env->NewStringUTF(SRT_BRIDGE_PATH);
    auto result = static_cast<jlongArray>(g_env->CallStaticObjectMethod(g_traffic, g_run, bridge, kMessages,
                                                                            static_cast<jlong>(kMaxBandwidth), kUdpBuffer));
    // A pending Java exception has to be looked for before further JNI calls are made.
    if (g_env->ExceptionCheck() || !result) {
      g_env->ExceptionDescribe();
      state.SkipWithError("Java traffic failed");
      return;
    }
    jlong r[2];
    g_env->GetLongArrayRegion(result, 0, 2, r);
    // The time comes from the Java side in nanoseconds, so the JNI call around it is not counted:
    // 1,500,000,000 becomes 1.5 s.
    state.SetIterationTime(r[1] / 1e9);
    messages += r[0];
    seconds += r[1] / 1e9;
    // This thread does not return to Java between iterations, so local references would pile up if
    // they were not dropped here.
    g_env->DeleteLocalRef(result);
    g_env->DeleteLocalRef(bridge);
  }
  g_javaRate = messages / seconds;
  state.counters["msg_per_s"] = g_javaRate;
  // The share of messages that arrived: 855,000 over 3 iterations of 300,000 gives 0.95.
  state.counters["delivered"] = messages / state.iterations() / kMessages;
}

// The settings of the Java run's sessions: latency 20 ms, the raised
// bandwidth limit and UDP buffers.
bool configure(SRTSOCKET s) {
  int latency = 20;
  std::int64_t maxBw = kMaxBandwidth;
  int udp = kUdpBuffer;
  // Stops at the first option that is refused. It is called before bind and connect because libsrt
  // accepts the UDP buffer sizes only on an unbound socket.
  return srt_setsockflag(s, SRTO_RCVLATENCY, &latency, sizeof latency) == 0 &&
         srt_setsockflag(s, SRTO_PEERLATENCY, &latency, sizeof latency) == 0 &&
         srt_setsockflag(s, SRTO_MAXBW, &maxBw, sizeof maxBw) == 0 &&
         srt_setsockflag(s, SRTO_UDP_SNDBUF, &udp, sizeof udp) == 0 &&
         srt_setsockflag(s, SRTO_UDP_RCVBUF, &udp, sizeof udp) == 0;
}

// Each iteration opens a new connection on a new port, with one thread receiving while this one
// sends. The receiver does the timing.
void BM_PlainLibsrt(benchmark::State& state) {
  double messages = 0, seconds = 0;
  for (auto _ : state) {
    SRTSOCKET listener = srt_create_socket();
    if (!configure(listener)) {
      state.SkipWithError("options");
      return;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(freePort()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (srt_bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || srt_listen(listener, 1) != 0) {
      state.SkipWithError("bind");
      return;
    }
    std::atomic<long> received{0};
    std::atomic<long long> elapsedNs{0};
    std::thread receiver([&] {
      SRTSOCKET a = srt_accept(listener, nullptr, nullptr);
      if (a == SRT_INVALID_SOCK) return;
      int timeout = 4000;
      // Should the end marker never arrive, the timeout of 4000 ms ends the receive loop and lets
      // the join below return.
      srt_setsockflag(a, SRTO_RCVTIMEO, &timeout, sizeof timeout);
      char buf[kMessageSize];
      long n = 0;
      auto first = std::chrono::steady_clock::now();
      while (true) {
        int r = srt_recvmsg(a, buf, sizeof buf);
        if (r <= 0) break;
        // The clock restarts at the first message, which leaves the connection set-up out of the
        // rate.
        if (n == 0) first = std::chrono::steady_clock::now();
        // A first byte of 1 is the end marker and is not counted. Data messages keep 0 there,
        // since the sender varies only the second byte.
        if (buf[0] == 1) break;
        ++n;
      }
      received = n;
      elapsedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - first).count();
      srt_close(a);
    });
    SRTSOCKET caller = srt_create_socket();
    if (!configure(caller)) {
      srt_close(caller);
      // The receiver may still be waiting in srt_accept. Closing the listener before the join
      // makes that call fail, so the thread can end.
      srt_close(listener);
      receiver.join();
      state.SkipWithError("options");
      return;
    }
    if (srt_connect(caller, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      srt_close(listener);
      receiver.join();
      state.SkipWithError("connect");
      return;
    }
    char msg[kMessageSize] = {};
    for (int i = 0; i < kMessages; ++i) {
      msg[1] = static_cast<char>(i);
      srt_sendmsg(caller, msg, sizeof msg, -1, 1);
    }
    msg[0] = 1;
    // The marker may be dropped like any live-mode message, so it is sent up to 20 times, 1 ms
    // apart, until the receiver has stored its count.
    for (int i = 0; i < 20 && received == 0; ++i) {
      srt_sendmsg(caller, msg, sizeof msg, -1, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The count and the elapsed time are final only after the join, so both are read below it.
    receiver.join();
    srt_close(caller);
    srt_close(listener);
    state.SetIterationTime(elapsedNs / 1e9);
    messages += received;
    seconds += elapsedNs / 1e9;
  }
  g_nativeRate = messages / seconds;
  state.counters["msg_per_s"] = g_nativeRate;
  state.counters["delivered"] = messages / state.iterations() / kMessages;
}

}  // namespace

// Without UseManualTime the times given to SetIterationTime would be ignored.
BENCHMARK(BM_SessionNativesFromJava)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLibsrt)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  srt_startup();
  srt_setloglevel(3);
  if (!startJvm()) {
    std::fprintf(stderr, "bench-srt: cannot start the JVM with the test classes\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_javaRate > 0 && g_nativeRate > 0) {
    std::printf("%d messages of %d bytes per run, SRTO_MAXBW %lld bytes/s, UDP buffers %d bytes, both sides\n",
                kMessages, kMessageSize, static_cast<long long>(kMaxBandwidth), kUdpBuffer);
    std::printf("session natives from Java: %.0f msg/s\n", g_javaRate);
    std::printf("plain libsrt:              %.0f msg/s\n", g_nativeRate);
    std::printf("ratio Java/plain:          %.3f\n", g_javaRate / g_nativeRate);
  }
  // _Exit neither flushes stdio nor runs exit handlers and destructors, so the output has to be
  // pushed out first.
  std::fflush(stdout);
  std::_Exit(0);
}
