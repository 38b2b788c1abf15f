// The script of the scripted encoder device plug-in and what it saw.
#ifndef SCRIPTED_ENC_PLUGIN_H
#define SCRIPTED_ENC_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#include <u30/xma.h>

struct scripted_enc_script {
  int32_t b_frames = 0;     // B-frames between anchors
  bool pyramid = false;     // hierarchical B-frames
  int32_t hold = 0;         // frames the card takes before it hands out anything
  size_t unit_size = 0;     // bytes of each unit (at least its NAL headers)
  bool three_byte_start_code = false;  // the slice behind a 3-byte start code
  int32_t report_size = 0;  // > 0: the size each receive reports
  int32_t end_refusals = 0;  // sends of the end frame answered "need more data" without taking it
  int32_t drained_status = XMA_END_OF_FILE;  // what a receive returns once drained
};

struct scripted_enc_record {
  uint64_t frames = 0;         // frames with a buffer
  uint64_t device_frames = 0;  // of those, device frames (one reference dropped each)
  uint64_t end_frames = 0;     // sends of the end frame
  uint64_t receives = 0;
  uint64_t units_made = 0;
};

extern "C" {
typedef void (*scripted_enc_set_fn)(const scripted_enc_script*);
typedef void (*scripted_enc_get_fn)(scripted_enc_record*);
}

#endif
