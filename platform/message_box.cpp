/*
 * Reports pass through one replaceable function pointer, shared by all callers without a lock.
 */
#include "platform/message_box.h"

#include <cstdio>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace vantrel {
namespace {

void DefaultSink(const char* caption, const char* text) {
#if defined(_WIN32)
  MessageBoxA(nullptr, text, caption, MB_ICONERROR);
#else
  // Null for %s is undefined behaviour, so a null caption prints as "[] text".
  std::fprintf(stderr, "[%s] %s\n", caption ? caption : "", text ? text : "");
#endif
}

// Never null, since SetMessageBoxSink turns null into DefaultSink; ShowErrorMessageBox relies on
// this and calls it unchecked.
MessageBoxSink g_sink = DefaultSink;

}  // namespace

void ShowErrorMessageBox(const char* caption, const char* text) { g_sink(caption, text); }

MessageBoxSink SetMessageBoxSink(MessageBoxSink sink) {
  MessageBoxSink old = g_sink;
  g_sink = sink ? sink : DefaultSink;
  return old;
}

}  // namespace vantrel
