# The overlay road loads simd-frame-scaler by path; build it with the host.
if(TARGET simd-frame-scaler)
  add_dependencies(qarvo-host simd-frame-scaler)
endif()
