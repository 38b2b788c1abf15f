// The U30 card's video buffer manager (XVBM, libxvbm.so.1): device frame
// buffers with a reference count, each belonging to a pool.
#ifndef U30_XVBM_H
#define U30_XVBM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* XvbmBufferHandle;
typedef void* XvbmPoolHandle;

// Adds one reference to the buffer.
void xvbm_buffer_refcnt_inc(XvbmBufferHandle buffer);
// Drops one reference; the buffer goes back to its pool when none is left.
// Returns 0, or -1 when the buffer held no reference (misuse).
int32_t xvbm_buffer_pool_entry_free(XvbmBufferHandle buffer);
// The pool the buffer belongs to, or null for an unknown buffer.
XvbmPoolHandle xvbm_get_pool_handle(XvbmBufferHandle buffer);

#ifdef __cplusplus
}
#endif

#endif
