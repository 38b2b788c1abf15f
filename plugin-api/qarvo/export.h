// QARVO_EXPORT marks a function that a deliverable exports under its unmangled
// name. On ELF it gives the symbol default visibility (the version script then
// keeps exactly the listed names); on Windows the deliverable's .def file lists
// the exports, so the macro adds no dllexport of its own.
#ifndef QARVO_EXPORT_H
#define QARVO_EXPORT_H

#ifdef __cplusplus
#define QARVO_EXTERN_C extern "C"
#else
#define QARVO_EXTERN_C
#endif

#ifdef _WIN32
#define QARVO_EXPORT QARVO_EXTERN_C
#else
#define QARVO_EXPORT QARVO_EXTERN_C __attribute__((visibility("default")))
#endif

#endif
