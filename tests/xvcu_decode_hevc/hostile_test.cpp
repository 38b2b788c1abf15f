// vcu-decoder under a hostile card and host: a card that misreports the
// bytes it took, every stand-in call failed once and for good, units cut
// short at every byte, and presentation times far apart. Every call gives
// a result of the interface, the card is never misused, and nothing stays
// out once the session is closed.
#include <gtest/gtest.h>

#include <climits>
#include <set>

#include "decoder_support.h"

namespace {

using namespace u30t;

class HostileDecoding : public ::testing::Test {
 protected:
  void SetUp() override { reset_card(); }
  void TearDown() override { u30sim_xma_clear_failures(); }
  clip c = make_clip("h264_nob", false, 352, 288, 24, "bframes=0");
};

// End-of-stream calls until one gives no frame or fails (at most `calls`).
int32_t drain_some(decoder& d, int calls) {
  int32_t status = 0;
  for (int call = 0; call < calls; ++call) {
    xvcu_video_buffer out;
    int32_t got = 0;
    status = d.decode(nullptr, 0, out, got);
    if (got == 1) release(out);
    if (status != 0 || got == 0) break;
  }
  return status;
}

struct used_case {
  const char* name;
  int64_t reported;  // INT64_MAX: one byte more than was offered
  bool queued;       // the unit waits in the queue and goes at end of stream
};

void PrintTo(const used_case& c, std::ostream* os) { *os << c.name; }

const used_case used_cases[] = {
    {"minus_one", -1, false},
    {"most_negative", INT32_MIN, false},
    {"one_beyond_the_offer", INT64_MAX, false},
    {"int32_max", INT32_MAX, false},
    {"minus_one_at_end_of_stream", -1, true},
    {"one_beyond_the_offer_at_end_of_stream", INT64_MAX, true},
};

class BadUsedCount : public HostileDecoding, public ::testing::WithParamInterface<used_case> {};

// A card that says it took fewer than no bytes, or more than it was
// offered, gives its own status (not try-again, not a send failure), and
// the session closes cleanly.
TEST_P(BadUsedCount, IsTheCardsErrorWithItsOwnStatus) {
  const used_case& u = GetParam();
  for (xvcu_video_format format : {yuv_nv12, yuv_xvcu_nv12}) {
    SCOPED_TRACE(format);
    decoder d;
    ASSERT_EQ(d.init(params_for(c, format)), 0);
    const bytes& idr = c.units[0];
    const int64_t reported = u.reported == INT64_MAX ? static_cast<int64_t>(idr.size()) + 1 : u.reported;
    xvcu_video_buffer out;
    int32_t got = -1;
    if (u.queued) {
      u30sim_xma_fail("xma_dec_session_send_data", 1, XMA_TRY_AGAIN, 0);
      ASSERT_EQ(d.decode(&idr, 0, out, got), static_cast<int32_t>(idr.size()));
      u30sim_xma_fail("dec.used", 1, reported, 0);
      EXPECT_EQ(d.decode(nullptr, 0, out, got), xvcu_err_dec_data_used);
    } else {
      u30sim_xma_fail("dec.used", 1, reported, 0);
      EXPECT_EQ(d.decode(&idr, 0, out, got), xvcu_err_dec_data_used);
    }
    EXPECT_EQ(got, 0);
    EXPECT_EQ(d.close(), 0);
    expect_card_idle();
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, BadUsedCount, ::testing::ValuesIn(used_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct card_failure {
  const char* name;
  const char* call;
  int64_t result;
  bool device_only;
  bool once_only;  // for good it would only make every end of stream wait out its bound
};

void PrintTo(const card_failure& f, std::ostream* os) { *os << f.name; }

const card_failure card_failures[] = {
    {"send_error", "xma_dec_session_send_data", XMA_ERROR, false, false},
    {"send_try_again", "xma_dec_session_send_data", XMA_TRY_AGAIN, false, true},
    {"receive_error", "xma_dec_session_recv_frame", XMA_ERROR, false, false},
    {"card_takes_10_bytes", "dec.take", 10, false, false},
    {"card_reports_minus_one_taken", "dec.used", -1, false, false},
    {"no_device_buffer", "dec.buffer", 1, true, true},
    {"plane_count_fails", "xma_frame_planes_get", -1, false, false},
};

class CardFailure : public HostileDecoding, public ::testing::WithParamInterface<card_failure> {};

// Every call of the card failed once, and failed for good, at the first
// and at a later call, in host and device mode, over a whole stream and
// its end: each call gives the bytes taken or a status of the interface,
// the card is never misused, and after the failures stop the stream ends
// and the session closes with nothing left on the card.
TEST_P(CardFailure, OnceAndForGoodOverAStreamAndItsEnd) {
  const card_failure& f = GetParam();
  const std::set<int32_t> statuses = {xvcu_err_dec_send_nal, xvcu_err_dec_send_data, xvcu_err_send_nal,
                                      xvcu_err_dec_data_used};
  for (xvcu_video_format format : {yuv_nv12, yuv_xvcu_nv12})
    for (uint32_t nth : {1u, 5u})
      for (int32_t sticky : {0, 1}) {
        if ((f.device_only && format != yuv_xvcu_nv12) || (f.once_only && sticky)) continue;
        SCOPED_TRACE(std::string("nth ") + std::to_string(nth) + (sticky ? " for good" : " once") +
                     (format == yuv_nv12 ? " host" : " device"));
        reset_card();
        decoder d;
        ASSERT_EQ(d.init(params_for(c, format)), 0);
        u30sim_xma_fail(f.call, nth, f.result, sticky);
        for (size_t i = 0; i < c.units.size(); ++i) {
          xvcu_video_buffer out;
          int32_t got = 0;
          const int32_t r = d.decode(&c.units[i], static_cast<int64_t>(i) * 33, out, got);
          EXPECT_TRUE(r == static_cast<int32_t>(c.units[i].size()) || statuses.count(r) == 1) << "unit " << i << ": " << r;
          if (got == 1) release(out);
        }
        const int32_t end = drain_some(d, 64);
        EXPECT_TRUE(end == 0 || statuses.count(end) == 1) << end;
        u30sim_xma_clear_failures();
        EXPECT_EQ(drain_some(d, 64), 0);
        EXPECT_EQ(d.close(), 0);
        expect_card_idle();
      }
}

INSTANTIATE_TEST_SUITE_P(Calls, CardFailure, ::testing::ValuesIn(card_failures),
                         [](const auto& info) { return std::string(info.param.name); });

// Units cut short at every byte (the first access unit, with the parameter
// sets and the IDR, and the one after it): each call takes the bytes it was
// given or refuses them with a status, the card is never misused, and the
// whole stream decodes afterwards.
TEST_F(HostileDecoding, UnitsCutShortAtEveryByte) {
  const clip tiny = make_clip("h264_tiny_nob", false, 128, 96, 4, "bframes=0");
  for (xvcu_video_format format : {yuv_nv12, yuv_xvcu_nv12}) {
    SCOPED_TRACE(format);
    decoder d;
    ASSERT_EQ(d.init(params_for(tiny, format)), 0);
    int64_t pts = 0;
    for (size_t unit = 0; unit < 2 && unit < tiny.units.size(); ++unit)
      for (size_t length = 1; length < tiny.units[unit].size(); ++length) {
        const bytes cut(tiny.units[unit].begin(), tiny.units[unit].begin() + static_cast<ptrdiff_t>(length));
        xvcu_video_buffer out;
        int32_t got = 0;
        const int32_t r = d.decode(&cut, pts, out, got);
        pts += 33;
        ASSERT_TRUE(r == static_cast<int32_t>(length) || r == xvcu_err_dec_send_nal)
            << "unit " << unit << " cut to " << length << ": " << r;
        if (got == 1) release(out);
      }
    for (const bytes& unit : tiny.units) {
      xvcu_video_buffer out;
      int32_t got = 0;
      EXPECT_EQ(d.decode(&unit, pts, out, got), static_cast<int32_t>(unit.size()));
      pts += 33;
      if (got == 1) release(out);
    }
    EXPECT_EQ(drain_some(d, 64), 0);
    EXPECT_EQ(d.close(), 0);
    expect_card_idle();
  }
}

// Presentation times at the two ends of the 64-bit range: the distance to
// the first one is taken modulo 2^64 and the card gets its low 32 bits,
// the same bits as where the distance does not overflow.
TEST_F(HostileDecoding, PtsFarApartGoToTheCardAsTheLowBitsOfTheirDistance) {
  decoder d;
  ASSERT_EQ(d.init(params_for(c, yuv_xvcu_nv12)), 0);
  const int64_t first = INT64_MIN + 7;
  for (size_t i = 0; i < 3; ++i) {
    xvcu_video_buffer out;
    int32_t got = 0;
    const int64_t pts = i == 0 ? first : INT64_MAX - 1000 + static_cast<int64_t>(i);
    EXPECT_EQ(d.decode(&c.units[i], pts, out, got), static_cast<int32_t>(c.units[i].size()));
    if (got == 1) release(out);
  }
  const std::string journal = xma_journal();
  // (2^63 - 1 - 999) - (-2^63 + 7) = 2^64 - 1007: -1007 in the card's 32 bits.
  EXPECT_NE(journal.find("eof=0 pts=0 "), std::string::npos);
  EXPECT_NE(journal.find("eof=0 pts=-1007 "), std::string::npos) << journal.substr(0, 2000);
  EXPECT_NE(journal.find("eof=0 pts=-1006 "), std::string::npos);
  EXPECT_EQ(drain_some(d, 64), 0);
  EXPECT_EQ(d.close(), 0);
  expect_card_idle();
}

}  // namespace
