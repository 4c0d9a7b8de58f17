// The host functions of file formats ("format.*").
#include "host/abi/call.h"

namespace qhost {

namespace {

QHANDLE QOR_CALL hf_format_Create(QPLUGINID pid, const char* name, const char* ext) {
  // Even a call that always answers 0 goes through Run, so that it is counted, logged and open to
  // injected faults like the others.
  return Run<QHANDLE>(pid, QF_format_Create, UNSUPPORTED(QHANDLE), name, ext);
}
QHANDLE QOR_CALL hf_format_CreateGeneric(QPLUGINID pid, const char* name, const char* ext) {
  return Run<QHANDLE>(pid, QF_format_CreateGeneric, UNSUPPORTED(QHANDLE), name, ext);
}
bool QOR_CALL hf_format_SetFlags(QPLUGINID pid, QHANDLE format, uint32_t flags) {
  return Run<bool>(pid, QF_format_SetFlags, UNSUPPORTED(bool), format, flags);
}
uint32_t QOR_CALL hf_format_GetFlags(QPLUGINID pid, QHANDLE format) {
  // The 0 answered here looks the same to the module as a format with no flags set.
  return Run<uint32_t>(pid, QF_format_GetFlags, UNSUPPORTED(uint32_t), format);
}
bool QOR_CALL hf_format_SetInfoStr(QPLUGINID pid, QHANDLE format, const char* info) {
  return Run<bool>(pid, QF_format_SetInfoStr, UNSUPPORTED(bool), format, info);
}

const char* QOR_CALL hf_format_GetExt(QPLUGINID pid, QHANDLE format) {
  return Run<const char*>(pid, QF_format_GetExt, B(const char*) {
    Format* f = H.GetFormat(format);
    // The text is lent from the format's own string, so it is good only while that format exists
    // and its extension is unchanged. A handle that names no format gives null.
    return f ? f->ext.c_str() : nullptr;
  }, format);
}

QHANDLE QOR_CALL hf_format_GetOptionList(QPLUGINID pid, QHANDLE format) {
  return Run<QHANDLE>(pid, QF_format_GetOptionList, UNSUPPORTED(QHANDLE), format);
}
bool QOR_CALL hf_format_GetOptionValue(QPLUGINID pid, QHANDLE format, const char* option, void* value) {
  // Nothing is written to value, so the caller must heed the false and not read it. The log shows
  // the option by its text, but value only as "ptr".
  return Run<bool>(pid, QF_format_GetOptionValue, UNSUPPORTED(bool), format, option, value);
}
bool QOR_CALL hf_format_SetOptionValue(QPLUGINID pid, QHANDLE format, const char* option, const void* value) {
  return Run<bool>(pid, QF_format_SetOptionValue, UNSUPPORTED(bool), format, option, value);
}

QHANDLE QOR_CALL hf_format_GetFormatByExt(QPLUGINID pid, const char* projectName, int32_t mapType,
                                          const char* ext) {
  return Run<QHANDLE>(pid, QF_format_GetFormatByExt, B(QHANDLE) {
    // Only the extension and the map type choose the format; projectName is merely logged. A null
    // extension answers 0 here, before the lookup could see it.
    return ext ? H.FormatByExt(ext, mapType) : 0;
  }, projectName, mapType, ext);
}

QHANDLE QOR_CALL hf_format_GetActiveFormat(QPLUGINID pid, int32_t mapType) {
  // This gives 0 for every map type, so a module that needs a format has to get it by extension or
  // take the default one.
  return Run<QHANDLE>(pid, QF_format_GetActiveFormat, UNSUPPORTED(QHANDLE), mapType);
}
// The bitmap format, when the host can write this map type as one.
QHANDLE QOR_CALL hf_format_GetDefaultFormat(QPLUGINID pid, int32_t mapType) {
  // The lookup is the one GetFormatByExt uses, so asking there for "bmp" with the same map type
  // goes the same way.
  return Run<QHANDLE>(pid, QF_format_GetDefaultFormat, B(QHANDLE) { return H.FormatByExt("bmp", mapType); },
                      mapType);
}
QHANDLE QOR_CALL hf_format_GetFormatList(QPLUGINID pid, int32_t mapType) {
  // No list variable is made for the 0 handle, so the caller has nothing to free.
  return Run<QHANDLE>(pid, QF_format_GetFormatList, UNSUPPORTED(QHANDLE), mapType);
}

}  // namespace

// Only this function of the group is held to the module's declared type; the other signatures here
// are not checked at compile time.
QH_SIG(format, GetFormatByExt);

// The unsupported functions get slots too: a module that looks one up receives a callable address
// that answers failure, rather than whatever the empty slot held.
void AddFormatFunctions(FnTable& table) {
  QH_SLOT(table, format, Create);
  QH_SLOT(table, format, CreateGeneric);
  QH_SLOT(table, format, SetFlags);
  QH_SLOT(table, format, GetFlags);
  QH_SLOT(table, format, SetInfoStr);
  QH_SLOT(table, format, GetExt);
  QH_SLOT(table, format, GetOptionList);
  QH_SLOT(table, format, GetOptionValue);
  QH_SLOT(table, format, SetOptionValue);
  QH_SLOT(table, format, GetFormatByExt);
  QH_SLOT(table, format, GetActiveFormat);
  QH_SLOT(table, format, GetDefaultFormat);
  QH_SLOT(table, format, GetFormatList);
}

}  // namespace qhost
