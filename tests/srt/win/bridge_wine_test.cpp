// The bridge's code on Windows: the objects of srt-bridge.dll, linked into
// this program with the Windows libsrt (mbedtls), drive sessions and raw
// sockets over loopback inside wine through the natives and the JNI double.
#include <gtest/gtest.h>

#include <cstdio>

#include "scenarios.h"

namespace qarvo::srt::test {

// gtest prints a case by its name.
void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }
// gtest finds PrintTo through the namespace of its argument, so both overloads must stand outside
// the unnamed namespace below.
void PrintTo(const StreamIdCase& c, std::ostream* os) { *os << c.name; }

namespace {

// Null until SetUp and deleted in TearDown; the cases that run in between share this one bridge.
Bridge* g_bridge = nullptr;

class BridgeEnvironment : public ::testing::Environment {
 public:
  // Unbuffered: what a case printed survives a crash of the program.
  BridgeEnvironment() { std::setvbuf(stdout, nullptr, _IONBF, 0); }
  void SetUp() override {
    g_bridge = new Bridge();
// Each name x of the list becomes one assignment, such as g_bridge->n.s_x =
// &QARVO_SESSION_NATIVE(x), so a native added to the list needs no line here. The pointers are
// filled in before startBridge gets the bridge.
#define QARVO_S(x) g_bridge->n.s_##x = &QARVO_SESSION_NATIVE(x);
#define QARVO_A(x) g_bridge->n.a_##x = &QARVO_API_NATIVE(x);
    QARVO_SRT_TEST_NATIVES(QARVO_S, QARVO_A)
#undef QARVO_S
#undef QARVO_A
    ASSERT_EQ("", startBridge(*g_bridge));
  }
  void TearDown() override {
    // This runs even after a fatal failure in SetUp: gtest then skips the cases but still tears
    // the environments down.
    EXPECT_EQ("", stopBridge(*g_bridge));
    delete g_bridge;
  }
};

// Registered during static initialization, so it is in place before the tests start. gtest owns
// the environment and deletes it.
const ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new BridgeEnvironment);

// After the name come the listener's passphrase, the caller's passphrase and the key length in
// bytes; nullptr means that side sets none. The last flag is the expected outcome, whether the two
// connect. In the last row "short" has 5 characters, while SRT wants at least 10.
const SessionCase kSessionCases[] = {
    {"openListenSocket, no passphrase", nullptr, nullptr, 0, false, 200, true},
    {"openListenSocket2, no passphrase", nullptr, nullptr, 0, true, 200, true},
    {"the same passphrase, key length 16", "correct horse battery", "correct horse battery", 16, false, 200, true},
    {"the same passphrase, key length 32", "correct horse battery", "correct horse battery", 32, false, 200, true},
    {"a wrong passphrase does not connect", "listener-secret-1", "caller-secret-22", 16, false, 0, false},
    {"a caller without the listener's passphrase does not connect", "listener-secret-1", nullptr, 0, false, 0, false},
    {"openListenSocket2, the same passphrase, key length 32", "second-listener-secret", "second-listener-secret", 32,
     true, 200, true},
    {"a too-short passphrase fails the caller", nullptr, "short", 0, false, 0, false},
};

class SessionCases : public ::testing::TestWithParam<SessionCase> {};

// The scenario reports by the text it returns, and gtest prints that text when it is not the
// expected one.
TEST_P(SessionCases, Flow) { EXPECT_EQ("", runSessionCase(*g_bridge, GetParam())); }

// Cases are numbered by their position in the table, so a row put in the middle shifts the numbers
// that a test filter uses.
INSTANTIATE_TEST_SUITE_P(Loopback, SessionCases, ::testing::ValuesIn(kSessionCases));

using A = StreamIdCase::Answer;
// The passphrase after the answer is the one the callback sets, the next one is the caller's.
const StreamIdCase kStreamIdCases[] = {
    {"accepted, the callback sets the passphrase", u"#!::r=live/accept,m=publish", A::Accept, "callback-secret-1",
     "callback-secret-1", 16, true},
    {"accepted without encryption", u"plain", A::Accept, nullptr, nullptr, 0, true},
    {"a stream id outside ASCII reaches the callback as text", u"#!::r=caf\u00e9/\u65e5\u672c", A::Accept, nullptr,
     nullptr, 0, true},
    {"refused by the callback", u"#!::r=live/refuse", A::Refuse, nullptr, nullptr, 0, false},
    {"a callback that throws refuses", u"#!::r=live/throw", A::Throw, nullptr, nullptr, 0, false},
    {"the callback's passphrase is not the caller's", u"#!::r=live/wrong", A::Accept, "callback-secret-1",
     "caller-secret-222", 16, false},
    {"a required passphrase refuses a caller without one", u"#!::r=live/none", A::Accept, "callback-secret-1", nullptr,
     0, false},
};

class StreamIdCases : public ::testing::TestWithParam<StreamIdCase> {};

TEST_P(StreamIdCases, Listener) { EXPECT_EQ("", runStreamIdCase(*g_bridge, GetParam())); }

INSTANTIATE_TEST_SUITE_P(Loopback, StreamIdCases, ::testing::ValuesIn(kStreamIdCases));

TEST(RawSockets, Rendezvous) { EXPECT_EQ("", runRendezvous(*g_bridge, 100)); }

TEST(Sessions, ListenerGivesUpAfterItsPortTimeout) { EXPECT_EQ("", runListenerTimeout(*g_bridge, 1000)); }

}  // namespace
}  // namespace qarvo::srt::test
