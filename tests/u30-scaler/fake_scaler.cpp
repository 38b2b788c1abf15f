// vcu-scaler's entry pair, answered by the scripted table.
#include "fake_scaler.h"

using u30_fake::FakeScaler;
using u30_fake::Scalers;

void xvcu_scaler_create_api(xvcu_scaler_api** out) {
  Scalers& s = Scalers::get();
  s.made.push_back(std::make_unique<FakeScaler>());
  *out = s.made.back().get();
}

void xvcu_scaler_destroy_api(xvcu_scaler_api* api) {
  Scalers& s = Scalers::get();
  if (!api) return;
  auto* fake = static_cast<FakeScaler*>(api);
  bool known = false;
  for (auto& m : s.made) known |= m.get() == fake;
  try {
    if (!known || !s.destroyed.insert(fake).second) ++s.bad_destroys;
  } catch (...) {  // memory ran out: a C entry point does not throw
  }
}
