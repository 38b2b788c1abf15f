// vcu-decoder's entry pair, answered by the scripted table.
#include "fake_decoder.h"

using u30_fake::Decoders;
using u30_fake::FakeDecoder;

void xvcu_dec_create_api(xvcu_decode_api** out) {
  Decoders& d = Decoders::get();
  d.made.push_back(std::make_unique<FakeDecoder>());
  if (d.configure) d.configure(*d.made.back());
  *out = d.made.back().get();
}

void xvcu_dec_destroy_api(xvcu_decode_api* api) {
  Decoders& d = Decoders::get();
  if (!api) return;
  auto* fake = static_cast<FakeDecoder*>(api);
  bool known = false;
  for (auto& m : d.made) known |= m.get() == fake;
  try {
    if (!known || !d.destroyed.insert(fake).second) ++d.bad_destroys;
  } catch (...) {  // memory ran out: a C entry point does not throw
  }
}
