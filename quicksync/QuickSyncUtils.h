#pragma once

#include <cstdint>

// Result codes: the step that failed in the low 16 bits, optionally with the
// Media SDK status in the high half (composite form).
enum QuickSyncFailureStep : int32_t {
  QuickSyncFailureStep_Init = 15,
  QuickSyncFailureStep_NoSession = 16,
  QuickSyncFailureStep_Software = 17,
  QuickSyncFailureStep_VADisplay = 18,
  QuickSyncFailureStep_SetHandle = 19,
  QuickSyncFailureStep_QueryIOSurf = 21,
  QuickSyncFailureStep_Memory = 23,
  QuickSyncFailureStep_DecoderInit = 25,
  QuickSyncFailureStep_VppInit = 26,
  QuickSyncFailureStep_AllocatorInit = 29,
};

inline int32_t quickSyncComposite(int32_t status, int32_t step) {
  return int32_t(uint32_t(status) << 16) | step;
}

class QuickSyncUtils {
 public:
  QuickSyncUtils() {}
  ~QuickSyncUtils() {}
  static int32_t getVersion(char* text, uint32_t textLength, uint32_t* major, uint32_t* minor);
  static bool isQuickSyncAvailable(uint32_t* major, uint32_t* minor);
};
