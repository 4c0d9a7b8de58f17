// The host functions of buffers ("buffer.*").
#include <cstring>

#include "host/abi/call.h"

namespace qhost {

namespace {

// Untyped items of a given size.
bool QOR_CALL hf_buffer_Init(QPLUGINID pid, QHANDLE buf, int32_t nItems, int32_t itemSize) {
  // The arguments are named twice with different uses: the body captures them by reference to do
  // the work, while those after the body go only to the call log.
  return Run<bool>(pid, QF_buffer_Init, B(bool) {
    Var* v = H.GetVarOf(buf, QT_BUFFER);
    // Count and item size reach InitBuffer as the module gave them, so its answer decides the
    // result; an exception while allocating ends in Run and becomes false.
    return v && H.InitBuffer(*v, nItems, QB_NONE, itemSize);
  }, buf, nItems, itemSize);
}

bool QOR_CALL hf_buffer_InitByType(QPLUGINID pid, QHANDLE buf, int32_t nItems, int32_t itemType) {
  return Run<bool>(pid, QF_buffer_InitByType, B(bool) {
    Var* v = H.GetVarOf(buf, QT_BUFFER);
    // Only these two item types have a size here. Any other leaves 0, and the test below then
    // refuses before InitBuffer runs, so a wrong type does not disturb what the buffer holds.
    const int32_t size = itemType == QB_INT64 ? 8 : itemType == QB_RGBF ? 12 : 0;
    return v && size != 0 && H.InitBuffer(*v, nItems, itemType, size);
  }, buf, nItems, itemType);
}

bool QOR_CALL hf_buffer_Free(QPLUGINID pid, QHANDLE buf) {
  return Run<bool>(pid, QF_buffer_Free, B(bool) {
    Var* v = H.GetVarOf(buf, QT_BUFFER);
    if (!v) return false;
    H.FreeBuffer(*v);
    return true;
  }, buf);
}

// expr is evaluated only once v is known to be a buffer, so it may use v freely. A handle that is
// no buffer answers 0, the same as an empty one. op must be a host function's name, because it
// also forms the QF_ index.
#define QH_BUF_GETTER(op, expr)                                 \
  int32_t QOR_CALL hf_buffer_##op(QPLUGINID pid, QHANDLE buf) { \
    return Run<int32_t>(pid, QF_buffer_##op, B(int32_t) {       \
      const Var* v = H.GetVarOf(buf, QT_BUFFER);                \
      return v ? static_cast<int32_t>(expr) : 0;                \
    }, buf);                                                    \
  }
QH_BUF_GETTER(nItems, v->nItems)
QH_BUF_GETTER(MemSize, v->data.size())
QH_BUF_GETTER(ItemSize, v->itemSize)
QH_BUF_GETTER(ItemType, v->itemType)
#undef QH_BUF_GETTER

void* QOR_CALL hf_buffer_GetPtr(QPLUGINID pid, QHANDLE buf) {
  return Run<void*>(pid, QF_buffer_GetPtr, B(void*) {
    Var* v = H.GetVarOf(buf, QT_BUFFER);
    // This is the variable's own storage, not a copy: writes through it change the buffer, and it
    // goes stale once that storage is reallocated. An empty buffer answers null.
    return v && v->nItems > 0 ? v->data.data() : nullptr;
  }, buf);
}

bool QOR_CALL hf_buffer_GetValue(QPLUGINID pid, QHANDLE buf, int32_t index, void* value) {
  return Run<bool>(pid, QF_buffer_GetValue, B(bool) {
    Var* v = H.GetVarOf(buf, QT_BUFFER);
    if (!v || !value || index < 0 || index >= v->nItems) return false;
    // Both factors are widened before multiplying, since the offset can pass the int32_t range:
    // item 200000000 of 12 bytes starts at 2400000000. The caller's value must have room for
    // itemSize bytes, which cannot be checked here.
    std::memcpy(value, v->data.data() + static_cast<size_t>(index) * static_cast<size_t>(v->itemSize),
                static_cast<size_t>(v->itemSize));
    return true;
  }, buf, index, value);
}

bool QOR_CALL hf_buffer_SetValue(QPLUGINID pid, QHANDLE buf, int32_t index, const void* value) {
  return Run<bool>(pid, QF_buffer_SetValue, B(bool) {
    Var* v = H.GetVarOf(buf, QT_BUFFER);
    if (!v || !value || index < 0 || index >= v->nItems) return false;
    // Exactly itemSize bytes are taken from value, whatever the item type: with 12-byte items,
    // index 3 overwrites bytes 36 to 47.
    std::memcpy(v->data.data() + static_cast<size_t>(index) * static_cast<size_t>(v->itemSize), value,
                static_cast<size_t>(v->itemSize));
    return true;
  }, buf, index, value);
}

}  // namespace

// The table keeps plain void pointers, so a signature that drifted from the module's would compile
// unnoticed without these checks.
QH_SIG(buffer, InitByType);
QH_SIG(buffer, Free);
QH_SIG(buffer, GetPtr);
QH_SIG(buffer, nItems);
QH_SIG(buffer, ItemSize);
QH_SIG(buffer, ItemType);

// Each line fills the slot of its own QF_ index, so their order does not matter, but a new buffer
// function needs a line here to be served.
void AddBufferFunctions(FnTable& table) {
  QH_SLOT(table, buffer, Init);
  QH_SLOT(table, buffer, InitByType);
  QH_SLOT(table, buffer, Free);
  QH_SLOT(table, buffer, GetPtr);
  QH_SLOT(table, buffer, GetValue);
  QH_SLOT(table, buffer, SetValue);
  QH_SLOT(table, buffer, nItems);
  QH_SLOT(table, buffer, MemSize);
  QH_SLOT(table, buffer, ItemSize);
  QH_SLOT(table, buffer, ItemType);
}

}  // namespace qhost
