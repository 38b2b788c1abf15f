// A VA driver stand-in: libva 2 loads it as <LIBVA_DRIVERS_PATH>/qarvo_drv_video.so
// (LIBVA_DRIVER_NAME=qarvo) and calls its __vaDriverInit_1_17. It opens no
// device: it answers the queries a display's start needs, fills every other
// vtable slot with an entry that reports VA_STATUS_ERROR_UNIMPLEMENTED, and
// journals each call. Its init can be told to fail.
#include <va/va.h>
#include <va/va_backend.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "simcommon/faults.h"
#include "vasim/control.h"

namespace {

// Acts as a minimal VA driver whose entries are driven by one shared registry. __vaDriverInit_1_17
// fills the context's vtable, sets its limits and adds the context to the live set; the query
// entries then answer only for a context in that set, and vasimTerminate takes it out again. Each
// entry first asks the registry whether this call must fail, and returns the armed status before
// doing any work. The exported vasim_ functions at the end let a test arm those failures and read
// back counts, journal text and misuse.
simcommon::Registry& registry() {
  static simcommon::Registry r;
  return r;
}

// Guards live(). It is not recursive, so checkContext must not be called with it held.
std::mutex& liveMutex() {
  static std::mutex m;
  return m;
}
// Contexts between a successful init and a successful terminate, known by address. Hold
// liveMutex() for every access.
std::set<VADriverContextP>& live() {
  static std::set<VADriverContextP> s;
  return s;
}

// One is allocated for each successful init, hung on pDriverData and freed by vasimTerminate.
struct DriverData {
  uint32_t magic;
};
constexpr uint32_t kMagic = 0x71766131;  // "qva1"

bool checkContext(VADriverContextP ctx, const char* entry) {
  std::lock_guard<std::mutex> lock(liveMutex());
  // A null or unknown pointer is refused without being dereferenced, so a context that was already
  // terminated can be passed here and is recorded as misuse. The lock ends with this function,
  // before the caller goes on to its own work.
  if (ctx && live().count(ctx)) return true;
  registry().misuse(std::string(entry) + ": driver context not initialised");
  return false;
}

// What every slot the stand-in does not implement answers.
VAStatus vasimUnimplemented(const char* entry) {
  // An armed status takes precedence, so a test can make an unimplemented slot return any value it
  // likes, even success; the journal line below is then not written.
  if (auto r = registry().enter(entry)) return VAStatus(*r);
  registry().journal(std::string(entry) + " -> unimplemented");
  return VA_STATUS_ERROR_UNIMPLEMENTED;
}

VAStatus vasimTerminate(VADriverContextP ctx) {
  // A forced failure leaves the context live and its DriverData allocated, so vasim_live_contexts
  // still counts it and a later terminate can succeed.
  if (auto r = registry().enter("vaTerminate")) return VAStatus(*r);
  registry().journal("vaTerminate");
  if (!checkContext(ctx, "vaTerminate")) return VA_STATUS_ERROR_INVALID_CONTEXT;
  {
    // checkContext has released the mutex by now, so it is taken again here. The inner block drops
    // it before the delete, which needs no lock.
    std::lock_guard<std::mutex> lock(liveMutex());
    live().erase(ctx);
  }
  delete static_cast<DriverData*>(ctx->pDriverData);
  // The context itself belongs to libva and is not freed here. A second terminate finds it gone
  // from live() and returns VA_STATUS_ERROR_INVALID_CONTEXT, so the data is not deleted twice.
  ctx->pDriverData = nullptr;
  return VA_STATUS_SUCCESS;
}

VAStatus vasimQueryConfigProfiles(VADriverContextP ctx, VAProfile* profiles, int* num) {
  if (auto r = registry().enter("vaQueryConfigProfiles")) return VAStatus(*r);
  if (!checkContext(ctx, "vaQueryConfigProfiles")) return VA_STATUS_ERROR_INVALID_CONTEXT;
  if (!profiles || !num) return VA_STATUS_ERROR_INVALID_PARAMETER;
  // Exactly one element is written. It must not exceed the max_profiles that init sets, since
  // callers size their array from that limit.
  profiles[0] = VAProfileH264High;
  *num = 1;
  return VA_STATUS_SUCCESS;
}

VAStatus vasimQueryConfigEntrypoints(VADriverContextP ctx, VAProfile profile, VAEntrypoint* entries, int* num) {
  if (auto r = registry().enter("vaQueryConfigEntrypoints")) return VAStatus(*r);
  if (!checkContext(ctx, "vaQueryConfigEntrypoints")) return VA_STATUS_ERROR_INVALID_CONTEXT;
  if (!entries || !num) return VA_STATUS_ERROR_INVALID_PARAMETER;
  // H.264 High is the one profile vasimQueryConfigProfiles lists. Asking for VAProfileH264Main,
  // for example, ends here with entries and num untouched.
  if (profile != VAProfileH264High) return VA_STATUS_ERROR_UNSUPPORTED_PROFILE;
  // VLD is libva's entry point for full bitstream decoding. One entry matches the max_entrypoints
  // set at init.
  entries[0] = VAEntrypointVLD;
  *num = 1;
  return VA_STATUS_SUCCESS;
}

VAStatus vasimQueryImageFormats(VADriverContextP ctx, VAImageFormat*, int* num) {
  if (auto r = registry().enter("vaQueryImageFormats")) return VAStatus(*r);
  if (!checkContext(ctx, "vaQueryImageFormats")) return VA_STATUS_ERROR_INVALID_CONTEXT;
  // An empty list with a success status, unlike the unimplemented answer, lets a caller carry on
  // with no formats. The array is not touched and a null num is accepted.
  if (num) *num = 0;
  return VA_STATUS_SUCCESS;
}

VAStatus vasimQuerySubpictureFormats(VADriverContextP ctx, VAImageFormat*, unsigned int*, unsigned int* num) {
  if (auto r = registry().enter("vaQuerySubpictureFormats")) return VAStatus(*r);
  if (!checkContext(ctx, "vaQuerySubpictureFormats")) return VA_STATUS_ERROR_INVALID_CONTEXT;
  // Same empty answer as for image formats; the flags array is left unwritten as well.
  if (num) *num = 0;
  return VA_STATUS_SUCCESS;
}

VAStatus vasimQueryDisplayAttributes(VADriverContextP ctx, VADisplayAttribute*, int* num) {
  if (auto r = registry().enter("vaQueryDisplayAttributes")) return VAStatus(*r);
  if (!checkContext(ctx, "vaQueryDisplayAttributes")) return VA_STATUS_ERROR_INVALID_CONTEXT;
  // No display attributes are offered, so a caller must go by num and not read the array.
  if (num) *num = 0;
  return VA_STATUS_SUCCESS;
}

}  // namespace

// libva looks this symbol up by name, so it needs C linkage and default visibility; a mangled or
// hidden name would not be found.
extern "C" __attribute__((visibility("default"))) VAStatus __vaDriverInit_1_17(VADriverContextP ctx) {
  // A forced failure returns before the context is even checked, so the vtable stays unfilled and
  // the context does not become live.
  if (auto r = registry().enter("vaDriverInit")) {
    registry().journal("vaDriverInit failed " + std::to_string(*r));
    return VAStatus(*r);
  }
  registry().journal("vaDriverInit");
  if (!ctx || !ctx->vtable) {
    registry().misuse("vaDriverInit: no driver context or vtable");
    return VA_STATUS_ERROR_INVALID_CONTEXT;
  }
  VADriverVTable* vt = ctx->vtable;
  // A lambda without captures converts to a plain function pointer, and auto... takes its
  // parameter types from the slot it is assigned to, so one form fits every signature. The entry
  // name has to be a literal inside each lambda because nothing can be captured; that same name is
  // what vasim_fail and vasim_count expect.
  vt->vaTerminate = [](auto...) -> VAStatus { return vasimUnimplemented("vaTerminate"); };
  vt->vaQueryConfigProfiles = [](auto...) -> VAStatus { return vasimUnimplemented("vaQueryConfigProfiles"); };
  vt->vaQueryConfigEntrypoints = [](auto...) -> VAStatus { return vasimUnimplemented("vaQueryConfigEntrypoints"); };
  vt->vaGetConfigAttributes = [](auto...) -> VAStatus { return vasimUnimplemented("vaGetConfigAttributes"); };
  vt->vaCreateConfig = [](auto...) -> VAStatus { return vasimUnimplemented("vaCreateConfig"); };
  vt->vaDestroyConfig = [](auto...) -> VAStatus { return vasimUnimplemented("vaDestroyConfig"); };
  vt->vaQueryConfigAttributes = [](auto...) -> VAStatus { return vasimUnimplemented("vaQueryConfigAttributes"); };
  vt->vaCreateSurfaces = [](auto...) -> VAStatus { return vasimUnimplemented("vaCreateSurfaces"); };
  vt->vaDestroySurfaces = [](auto...) -> VAStatus { return vasimUnimplemented("vaDestroySurfaces"); };
  vt->vaCreateContext = [](auto...) -> VAStatus { return vasimUnimplemented("vaCreateContext"); };
  vt->vaDestroyContext = [](auto...) -> VAStatus { return vasimUnimplemented("vaDestroyContext"); };
  vt->vaCreateBuffer = [](auto...) -> VAStatus { return vasimUnimplemented("vaCreateBuffer"); };
  vt->vaBufferSetNumElements = [](auto...) -> VAStatus { return vasimUnimplemented("vaBufferSetNumElements"); };
  vt->vaMapBuffer = [](auto...) -> VAStatus { return vasimUnimplemented("vaMapBuffer"); };
  vt->vaUnmapBuffer = [](auto...) -> VAStatus { return vasimUnimplemented("vaUnmapBuffer"); };
  vt->vaDestroyBuffer = [](auto...) -> VAStatus { return vasimUnimplemented("vaDestroyBuffer"); };
  vt->vaBeginPicture = [](auto...) -> VAStatus { return vasimUnimplemented("vaBeginPicture"); };
  vt->vaRenderPicture = [](auto...) -> VAStatus { return vasimUnimplemented("vaRenderPicture"); };
  vt->vaEndPicture = [](auto...) -> VAStatus { return vasimUnimplemented("vaEndPicture"); };
  vt->vaSyncSurface = [](auto...) -> VAStatus { return vasimUnimplemented("vaSyncSurface"); };
  vt->vaQuerySurfaceStatus = [](auto...) -> VAStatus { return vasimUnimplemented("vaQuerySurfaceStatus"); };
  vt->vaQuerySurfaceError = [](auto...) -> VAStatus { return vasimUnimplemented("vaQuerySurfaceError"); };
  vt->vaPutSurface = [](auto...) -> VAStatus { return vasimUnimplemented("vaPutSurface"); };
  vt->vaQueryImageFormats = [](auto...) -> VAStatus { return vasimUnimplemented("vaQueryImageFormats"); };
  vt->vaCreateImage = [](auto...) -> VAStatus { return vasimUnimplemented("vaCreateImage"); };
  vt->vaDeriveImage = [](auto...) -> VAStatus { return vasimUnimplemented("vaDeriveImage"); };
  vt->vaDestroyImage = [](auto...) -> VAStatus { return vasimUnimplemented("vaDestroyImage"); };
  vt->vaSetImagePalette = [](auto...) -> VAStatus { return vasimUnimplemented("vaSetImagePalette"); };
  vt->vaGetImage = [](auto...) -> VAStatus { return vasimUnimplemented("vaGetImage"); };
  vt->vaPutImage = [](auto...) -> VAStatus { return vasimUnimplemented("vaPutImage"); };
  vt->vaQuerySubpictureFormats = [](auto...) -> VAStatus { return vasimUnimplemented("vaQuerySubpictureFormats"); };
  vt->vaCreateSubpicture = [](auto...) -> VAStatus { return vasimUnimplemented("vaCreateSubpicture"); };
  vt->vaDestroySubpicture = [](auto...) -> VAStatus { return vasimUnimplemented("vaDestroySubpicture"); };
  vt->vaSetSubpictureImage = [](auto...) -> VAStatus { return vasimUnimplemented("vaSetSubpictureImage"); };
  vt->vaSetSubpictureChromakey = [](auto...) -> VAStatus { return vasimUnimplemented("vaSetSubpictureChromakey"); };
  vt->vaSetSubpictureGlobalAlpha = [](auto...) -> VAStatus { return vasimUnimplemented("vaSetSubpictureGlobalAlpha"); };
  vt->vaAssociateSubpicture = [](auto...) -> VAStatus { return vasimUnimplemented("vaAssociateSubpicture"); };
  vt->vaDeassociateSubpicture = [](auto...) -> VAStatus { return vasimUnimplemented("vaDeassociateSubpicture"); };
  vt->vaQueryDisplayAttributes = [](auto...) -> VAStatus { return vasimUnimplemented("vaQueryDisplayAttributes"); };
  vt->vaGetDisplayAttributes = [](auto...) -> VAStatus { return vasimUnimplemented("vaGetDisplayAttributes"); };
  vt->vaSetDisplayAttributes = [](auto...) -> VAStatus { return vasimUnimplemented("vaSetDisplayAttributes"); };
  vt->vaBufferInfo = [](auto...) -> VAStatus { return vasimUnimplemented("vaBufferInfo"); };
  vt->vaLockSurface = [](auto...) -> VAStatus { return vasimUnimplemented("vaLockSurface"); };
  vt->vaUnlockSurface = [](auto...) -> VAStatus { return vasimUnimplemented("vaUnlockSurface"); };
  vt->vaGetSurfaceAttributes = [](auto...) -> VAStatus { return vasimUnimplemented("vaGetSurfaceAttributes"); };
  vt->vaCreateSurfaces2 = [](auto...) -> VAStatus { return vasimUnimplemented("vaCreateSurfaces2"); };
  vt->vaQuerySurfaceAttributes = [](auto...) -> VAStatus { return vasimUnimplemented("vaQuerySurfaceAttributes"); };
  vt->vaAcquireBufferHandle = [](auto...) -> VAStatus { return vasimUnimplemented("vaAcquireBufferHandle"); };
  vt->vaReleaseBufferHandle = [](auto...) -> VAStatus { return vasimUnimplemented("vaReleaseBufferHandle"); };
  vt->vaCreateMFContext = [](auto...) -> VAStatus { return vasimUnimplemented("vaCreateMFContext"); };
  vt->vaMFAddContext = [](auto...) -> VAStatus { return vasimUnimplemented("vaMFAddContext"); };
  vt->vaMFReleaseContext = [](auto...) -> VAStatus { return vasimUnimplemented("vaMFReleaseContext"); };
  vt->vaMFSubmit = [](auto...) -> VAStatus { return vasimUnimplemented("vaMFSubmit"); };
  vt->vaCreateBuffer2 = [](auto...) -> VAStatus { return vasimUnimplemented("vaCreateBuffer2"); };
  vt->vaQueryProcessingRate = [](auto...) -> VAStatus { return vasimUnimplemented("vaQueryProcessingRate"); };
  vt->vaExportSurfaceHandle = [](auto...) -> VAStatus { return vasimUnimplemented("vaExportSurfaceHandle"); };
  vt->vaSyncSurface2 = [](auto...) -> VAStatus { return vasimUnimplemented("vaSyncSurface2"); };
  vt->vaSyncBuffer = [](auto...) -> VAStatus { return vasimUnimplemented("vaSyncBuffer"); };
  vt->vaCopy = [](auto...) -> VAStatus { return vasimUnimplemented("vaCopy"); };
  // These six assignments must follow the block above, which has already put an unimplemented
  // entry in the same slots. Moved ahead of it, they would be overwritten, and even vaTerminate
  // would report unimplemented and leave the context live.
  vt->vaTerminate = vasimTerminate;
  vt->vaQueryConfigProfiles = vasimQueryConfigProfiles;
  vt->vaQueryConfigEntrypoints = vasimQueryConfigEntrypoints;
  vt->vaQueryImageFormats = vasimQueryImageFormats;
  vt->vaQuerySubpictureFormats = vasimQuerySubpictureFormats;
  vt->vaQueryDisplayAttributes = vasimQueryDisplayAttributes;
  // Taken from the libva headers used for the build, whereas the 1_17 in the function name is
  // fixed. Building against other headers changes the one and not the other.
  ctx->version_major = VA_MAJOR_VERSION;
  ctx->version_minor = VA_MINOR_VERSION;
  // libva refuses a driver that leaves its profile, entrypoint, attribute, image format or
  // subpicture format limit at zero. Hence 1 even where the query reports none: these are upper
  // bounds for array sizes, not actual counts.
  ctx->max_profiles = 1;
  ctx->max_entrypoints = 1;
  ctx->max_attributes = 1;
  ctx->max_image_formats = 1;
  ctx->max_subpic_formats = 1;
  ctx->max_display_attributes = 1;
  // Points at a string literal, so there is nothing to free at terminate.
  ctx->str_vendor = VASIM_VENDOR;
  // The nothrow form turns a failed allocation into a VA status instead of an exception crossing
  // into libva's C code. The context has not been added to live() yet, so the other entries keep
  // refusing it.
  auto* data = new (std::nothrow) DriverData{kMagic};
  if (!data) return VA_STATUS_ERROR_ALLOCATION_FAILED;
  ctx->pDriverData = data;
  // Done last, so any context that passes checkContext already has its vtable, limits and
  // pDriverData in place.
  std::lock_guard<std::mutex> lock(liveMutex());
  live().insert(ctx);
  return VA_STATUS_SUCCESS;
}

// C linkage and default visibility let a test find these functions with dlsym under their plain
// names.
#define VASIM_EXPORT extern "C" __attribute__((visibility("default")))

VASIM_EXPORT void vasim_fail(const char* entry, uint32_t nth, int64_t result, int sticky) {
  // A null entry becomes an empty name, because building a std::string from a null pointer is
  // undefined. Any non-zero sticky counts as true.
  registry().fail(entry ? entry : "", nth, result, sticky != 0);
}
VASIM_EXPORT void vasim_clear_failures(void) { registry().clear_failures(); }
// Resets the registry only. Contexts in live() stay there, so a display opened before the reset
// keeps working and is still counted by vasim_live_contexts.
VASIM_EXPORT void vasim_reset(void) { registry().reset(); }
VASIM_EXPORT uint64_t vasim_count(const char* entry) { return registry().count(entry ? entry : ""); }
VASIM_EXPORT size_t vasim_journal_text(char* out, size_t cap) { return registry().journal_text(out, cap); }
VASIM_EXPORT uint64_t vasim_misuse_count(void) { return registry().misuse_count(); }
VASIM_EXPORT size_t vasim_last_misuse(char* out, size_t cap) {
  return simcommon::copy_out(registry().last_misuse(), out, cap);
}
VASIM_EXPORT uint32_t vasim_live_contexts(void) {
  // Takes the lock because another thread may be inside init or terminate, changing the set while
  // its size is read.
  std::lock_guard<std::mutex> lock(liveMutex());
  return uint32_t(live().size());
}
