// The report channel of last resort: a message box with an error icon and no
// owner window. On Windows it is the system's; elsewhere the caption and the
// text go to standard error. Tests replace the sink to capture them.
#pragma once

namespace vantrel {

typedef void (*MessageBoxSink)(const char* caption, const char* text);

void ShowErrorMessageBox(const char* caption, const char* text);
// Replaces the sink (null restores the default); returns the previous one.
MessageBoxSink SetMessageBoxSink(MessageBoxSink sink);

}  // namespace vantrel
