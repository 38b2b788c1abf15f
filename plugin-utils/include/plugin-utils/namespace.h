#pragma once
// The byte utilities are built into several plug-ins; a plug-in that keeps its
// classes in a namespace of its own builds them with PLUGIN_UTILS_NAMESPACE set
// to that name (see plugin-utils/CMakeLists.txt).
#ifdef PLUGIN_UTILS_NAMESPACE
#define PLUGIN_UTILS_BEGIN namespace PLUGIN_UTILS_NAMESPACE {
#define PLUGIN_UTILS_END }
#else
#define PLUGIN_UTILS_BEGIN
#define PLUGIN_UTILS_END
#endif
