// Basic types shared by the module and any host that loads it.
#pragma once

#include <cstdint>

// One calling convention for the exports and for the host functions: the
// real host is a 32-bit Windows program that uses stdcall everywhere.
#if defined(_WIN32) && !defined(_WIN64)
#define QOR_CALL __stdcall
#else
#define QOR_CALL
#endif

// Exports are made visible here; on Windows the module-definition file names
// them (with their decorated names), so nothing is marked dllexport.
#if defined(_WIN32)
#define QOR_EXPORT
#else
#define QOR_EXPORT __attribute__((visibility("default")))
#endif

// An opaque, pointer-sized host handle; 0 names nothing.
typedef uintptr_t QHANDLE;
// The opaque plugin ID handed to qorInitAPI and passed back to every host call.
typedef void* QPLUGINID;
// Booleans returned by the exports: a whole register holding 0 or 1, read
// right by a host that takes a one-byte bool and by one that takes a BOOL.
typedef int32_t QORBOOL;

// The host's lookup callback: the address of a host function, or null.
typedef void*(QOR_CALL* QorLookupFn)(QPLUGINID pluginID, const char* name);

// Host variable type IDs.
enum : int32_t {
  QT_CMDRESULT = 1,
  QT_BOOL = 3,
  QT_INT = 7,
  QT_FLOAT = 9,
  QT_STRING = 11,
  QT_BUFFER = 15,
  QT_PLUGINID = 20,
  QT_VARHANDLE = 25,
  QT_LIST = 31,
  QT_MAP = 60,
  QT_FLAGS = 106,
  QT_FILESEL = 300,
  QT_FUNCTION = 510,
  QT_PROGBOX = 600,
};

// Buffer item type IDs.
enum : int32_t {
  QB_NONE = 0,
  QB_INT64 = 8,
  QB_RGBF = 14,
};

// Map type IDs.
enum : int32_t {
  QM_NONE = 0,
  QM_CLUSTER = 2,
  QM_RGB = 3,
};

// One item of a type-14 buffer.
struct QorRGBf {
  float r, g, b;
};

// What "var.GetValueEx" and "var.SetValueEx" copy for each type ID:
//   QT_BOOL      1 byte (0 or 1)
//   QT_INT       int32_t
//   QT_FLOAT     float
//   QT_VARHANDLE QHANDLE
//   QT_FLAGS     uint32_t
//   QT_PLUGINID  QPLUGINID
