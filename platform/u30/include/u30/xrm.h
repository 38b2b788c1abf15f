// The U30 card's resource manager (XRM, libxrm.so.1) as the U30 libraries use
// it: compute-unit requests and results, reservations and plug-in calls.
#ifndef U30_XRM_H
#define U30_XRM_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// These limits size arrays that sit inline in the records below, and libxrm.so.1 reads and writes
// those records by byte position. Changing one moves the fields behind it, so the values must
// match the library in use.
#define XRM_MAX_NAME_LEN 256
#define XRM_MAX_PATH_NAME_LEN 512
#define XRM_MAX_LIST_CU_NUM 64
#define XRM_MAX_PLUGIN_FUNC_PARAM_LEN 16384

#define XRM_SUCCESS 0
#define XRM_ERROR (-1)

typedef void* xrmContext;

typedef struct xrmCuPropertyV2 {
  char kernelName[XRM_MAX_NAME_LEN];
  char kernelAlias[XRM_MAX_NAME_LEN];
  bool devExcl;
  int32_t requestLoad;
  uint64_t poolId;
} xrmCuPropertyV2;

typedef struct xrmCuListPropertyV2 {
  // The entries are stored inline, so cuNum has to stay within 0 to 64, and the record takes about
  // 33 KB even for a single request.
  xrmCuPropertyV2 cuProps[XRM_MAX_LIST_CU_NUM];
  int32_t cuNum;
} xrmCuListPropertyV2;

typedef struct xrmCuResourceV2 {
  char xclbinFileName[XRM_MAX_PATH_NAME_LEN];
  char kernelPluginFileName[XRM_MAX_NAME_LEN];
  char kernelName[XRM_MAX_NAME_LEN];
  char kernelAlias[XRM_MAX_NAME_LEN];
  char instanceName[XRM_MAX_NAME_LEN];
  char cuName[XRM_MAX_NAME_LEN];
  int32_t deviceId;
  int32_t cuId;
  int32_t channelId;
  int32_t cuType;
  uint64_t baseAddr;
  int32_t channelLoad;
  uint64_t allocServiceId;
  uint64_t poolId;
} xrmCuResourceV2;

typedef struct xrmCuListResourceV2 {
  // With 64-bit alignment an entry is 1840 bytes, which makes the whole record over 117 KB
  // whatever cuNum holds. Keep that in mind before placing one on a small thread stack.
  xrmCuResourceV2 cuResources[XRM_MAX_LIST_CU_NUM];
  int32_t cuNum;
} xrmCuListResourceV2;

// Same fields as xrmCuListResourceV2 but a separate type: the reservation query fills this one,
// while the list release takes the other.
typedef struct xrmCuPoolResource {
  xrmCuResourceV2 cuResources[XRM_MAX_LIST_CU_NUM];
  int32_t cuNum;
} xrmCuPoolResource;

typedef struct xrmPluginFuncParam {
  char input[XRM_MAX_PLUGIN_FUNC_PARAM_LEN];
  char output[XRM_MAX_PLUGIN_FUNC_PARAM_LEN];
} xrmPluginFuncParam;

xrmContext xrmCreateContext(uint32_t xrmApiVersion);
int32_t xrmDestroyContext(xrmContext context);
int32_t xrmReservationQuery(xrmContext context, uint64_t reservationId, xrmCuPoolResource* cuPoolRes);
int32_t xrmExecPluginFunc(xrmContext context, const char* xrmPluginName, uint32_t funcId, xrmPluginFuncParam* param);
int32_t xrmCuListAllocV2(xrmContext context, xrmCuListPropertyV2* cuListProp, xrmCuListResourceV2* cuListRes);
int32_t xrmCuAllocV2(xrmContext context, xrmCuPropertyV2* cuProp, xrmCuResourceV2* cuRes);
// Both release calls return bool, not a status code: comparing the result with XRM_SUCCESS (0)
// would match false.
bool xrmCuListReleaseV2(xrmContext context, xrmCuListResourceV2* cuListRes);
bool xrmCuReleaseV2(xrmContext context, xrmCuResourceV2* cuRes);

// The converter plug-in's entry point: writes the properties as JSON text.
typedef int32_t (*convertXmaPropsToJson_fn)(void* props, const char* funcName, char* jsonJob);

#ifdef __cplusplus
}
#endif

#endif
