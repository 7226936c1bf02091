#pragma once
// Marks a C function exported from a deliverable library; everything else is
// hidden (the project compiles with hidden visibility by default).
#ifdef __cplusplus
#define KY_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define KY_EXPORT __attribute__((visibility("default")))
#endif
