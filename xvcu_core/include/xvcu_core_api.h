// Visibility of vcu-core's entry points. XVCU_CORE_C marks the plain C entry
// points (unmangled names); XVCU_CORE_API marks the C++ classes and functions
// that the U30 codec libraries and plug-ins call (mangled names).
#ifndef XVCU_CORE_API_H
#define XVCU_CORE_API_H

#include <qarvo/export.h>

#define XVCU_CORE_C QARVO_EXPORT
#define XVCU_CORE_API __attribute__((visibility("default")))

#endif
