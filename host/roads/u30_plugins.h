// The exports of the two U30 plug-ins, looked up by name in a library loaded
// by path, as the transcoder host looks them up. Used by the u30 road, the
// plug-ins' end-to-end tests and their benchmark.
#ifndef QARVO_HOST_ROADS_U30_PLUGINS_H
#define QARVO_HOST_ROADS_U30_PLUGINS_H

#include <string>

#include "qarvo/host/plugin_library.h"
#include "qarvo/plugin_video_u30.h"

namespace qarvo::host {

// Members are initialised in the order of their declaration, so lib is open before the first
// lookup below it; a new pointer has to stand after lib. Destruction runs the other way, and the
// pointers are dead once lib has closed the library.
struct U30DecoderExports {
  explicit U30DecoderExports(const std::string& path) : lib(path) {}
  PluginLibrary lib;
  // The u30d_ prefix sets these names apart from the scaler's u30s_ ones; each name must match the
  // export letter for letter, as the lookup is by string.
  u30d_create_t create = lib.require<u30d_create_t>("u30d_qarvoVideoDecoder_create");
  u30d_destroy_t destroy = lib.require<u30d_destroy_t>("u30d_qarvoVideoDecoder_destroy");
  u30d_setGPUID_t setGPUID = lib.require<u30d_setGPUID_t>("u30d_qarvoVideoDecoder_setGPUID");
  // Shorter than the export it holds, which is the setter for long values.
  u30d_setParameterValueLong_t setParameter =
      lib.require<u30d_setParameterValueLong_t>("u30d_qarvoVideoDecoder_setParameterValueLong");
  u30d_initialize_t initialize = lib.require<u30d_initialize_t>("u30d_qarvoVideoDecoder_initialize");
  u30d_decodeCodecConfig_t decodeCodecConfig =
      lib.require<u30d_decodeCodecConfig_t>("u30d_qarvoVideoDecoder_decodeCodecConfig");
  u30d_addFrame_t addFrame = lib.require<u30d_addFrame_t>("u30d_qarvoVideoDecoder_addFrame");
  u30d_decode2_t decode2 = lib.require<u30d_decode2_t>("u30d_qarvoVideoDecoder_decode2");
  u30d_getFrameBuffer_t getFrameBuffer = lib.require<u30d_getFrameBuffer_t>("u30d_qarvoVideoDecoder_getFrameBuffer");
  u30d_freeObject_t freeObject = lib.require<u30d_freeObject_t>("u30d_qarvoVideoDecoder_freeObject");
  // Width and height use one function type, so the compiler would not notice the two names being
  // exchanged.
  u30d_getFrameSize_t getFrameWidth = lib.require<u30d_getFrameSize_t>("u30d_qarvoVideoDecoder_getFrameWidth");
  u30d_getFrameSize_t getFrameHeight = lib.require<u30d_getFrameSize_t>("u30d_qarvoVideoDecoder_getFrameHeight");
};

// Built like the decoder's struct, with the same rule that lib comes first. It holds its own
// library, so the two plug-ins can be loaded and dropped separately.
struct U30ScalerExports {
  explicit U30ScalerExports(const std::string& path) : lib(path) {}
  PluginLibrary lib;
  u30s_create_t create = lib.require<u30s_create_t>("u30s_qarvoVideoScaler_create");
  u30s_destroy_t destroy = lib.require<u30s_destroy_t>("u30s_qarvoVideoScaler_destroy");
  u30s_setGPUID_t setGPUID = lib.require<u30s_setGPUID_t>("u30s_qarvoVideoScaler_setGPUID");
  // Bound to the long-value setter here too, so callers write the same call for both plug-ins.
  u30s_setParameterValueLong_t setParameter =
      lib.require<u30s_setParameterValueLong_t>("u30s_qarvoVideoScaler_setParameterValueLong");
  u30s_setSource_t setSource = lib.require<u30s_setSource_t>("u30s_qarvoVideoScaler_setSource");
  u30s_addScaling_t addScaling = lib.require<u30s_addScaling_t>("u30s_qarvoVideoScaler_addScaling");
  u30s_initialize_t initialize = lib.require<u30s_initialize_t>("u30s_qarvoVideoScaler_initialize");
  u30s_scale_t scale = lib.require<u30s_scale_t>("u30s_qarvoVideoScaler_scale");
  // This and freeFrame complete the table; a library is bound with them even if the caller just
  // scales.
  u30s_allocFrame_t allocFrame = lib.require<u30s_allocFrame_t>("u30s_qarvoVideoScaler_allocFrame");
  u30s_freeFrame_t freeFrame = lib.require<u30s_freeFrame_t>("u30s_qarvoVideoScaler_freeFrame");
};

}  // namespace qarvo::host

#endif
