// The host functions of lists ("list.*").
#include "host/abi/call.h"

namespace qhost {

namespace {

int32_t QOR_CALL hf_list_nItems(QPLUGINID pid, QHANDLE list) {
  return Run<int32_t>(pid, QF_list_nItems, B(int32_t) {
    Var* l = H.GetVarOf(list, QT_LIST);
    // An empty list and a handle that is no list both answer 0, so the count alone does not show
    // that the handle is good.
    return l ? static_cast<int32_t>(l->items.size()) : 0;
  }, list);
}

QHANDLE QOR_CALL hf_list_CreateItem(QPLUGINID pid, QHANDLE list, int32_t typeID, const char* name) {
  return Run<QHANDLE>(pid, QF_list_CreateItem, B(QHANDLE) { return H.CreateItem(list, typeID, name); }, list,
                      typeID, name);
}

QHANDLE QOR_CALL hf_list_GetItemI(QPLUGINID pid, QHANDLE list, int32_t index) {
  return Run<QHANDLE>(pid, QF_list_GetItemI, B(QHANDLE) {
    Var* l = H.GetVarOf(list, QT_LIST);
    // Indexes run from 0 to size - 1: with three items, 2 gives the last one, while 3 and -1 give
    // 0.
    if (!l || index < 0 || static_cast<size_t>(index) >= l->items.size()) return 0;
    return l->items[static_cast<size_t>(index)];
  }, list, index);
}

QHANDLE QOR_CALL hf_list_GetItemA(QPLUGINID pid, QHANDLE list, const char* name) {
  return Run<QHANDLE>(pid, QF_list_GetItemA, B(QHANDLE) {
    Var* l = H.GetVarOf(list, QT_LIST);
    // A null name has to be turned away here, because comparing a std::string with a null pointer
    // is undefined.
    if (!l || !name) return 0;
    for (QHANDLE item : l->items) {
      Var* v = H.GetVar(item);
      // The first match in list order wins when names repeat, and handles that no longer resolve
      // are skipped. After SortA a different item may therefore sit at a given index, but equal
      // names still resolve to the same one, as that sort is stable.
      if (v && v->name == name) return item;
    }
    return 0;
  }, list, name);
}

bool QOR_CALL hf_list_DelItemI(QPLUGINID pid, QHANDLE list, int32_t index) {
  return Run<bool>(pid, QF_list_DelItemI, B(bool) {
    Var* l = H.GetVarOf(list, QT_LIST);
    if (!l || index < 0 || static_cast<size_t>(index) >= l->items.size()) return false;
    // The handle is read out of the list first, then deleted by handle, the same way as in
    // DelItemA.
    return H.DeleteVar(l->items[static_cast<size_t>(index)], true);
  }, list, index);
}

bool QOR_CALL hf_list_DelItemA(QPLUGINID pid, QHANDLE list, const char* name) {
  return Run<bool>(pid, QF_list_DelItemA, B(bool) {
    Var* l = H.GetVarOf(list, QT_LIST);
    if (!l || !name) return false;
    for (QHANDLE item : l->items) {
      Var* v = H.GetVar(item);
      // Returns at once after the delete, since the loop must not go on over a list that may just
      // have lost an item. With items "b", "a", "b", deleting "b" asks for the first one only.
      if (v && v->name == name) return H.DeleteVar(item, true);
    }
    return false;
  }, list, name);
}

void QOR_CALL hf_list_DelAll(QPLUGINID pid, QHANDLE list) {
  Run<void>(pid, QF_list_DelAll, B(void) {
    if (Var* l = H.GetVarOf(list, QT_LIST)) H.DelAll(*l);
  }, list);
}

bool QOR_CALL hf_list_SortI(QPLUGINID pid, QHANDLE list, int32_t order) {
  return Run<bool>(pid, QF_list_SortI, UNSUPPORTED(bool), list, order);
}

// Items in order of their names (stable).
bool QOR_CALL hf_list_SortA(QPLUGINID pid, QHANDLE list) {
  return Run<bool>(pid, QF_list_SortA, B(bool) {
    Var* l = H.GetVarOf(list, QT_LIST);
    if (!l) return false;
    // Only the handles change places, so those a plugin holds still name the same items, but
    // indexes taken earlier do not. Names compare character by character: "item10" comes before
    // "item2".
    std::stable_sort(l->items.begin(), l->items.end(), [&H](QHANDLE a, QHANDLE b) {
      return H.GetVar(a)->name < H.GetVar(b)->name;
    });
    return true;
  }, list);
}

// Copies of the items of another list, added at the end.
bool QOR_CALL hf_list_Append(QPLUGINID pid, QHANDLE list, QHANDLE other) {
  return Run<bool>(pid, QF_list_Append, B(bool) {
    Var* l = H.GetVarOf(list, QT_LIST);
    Var* o = H.GetVarOf(other, QT_LIST);
    // A list cannot be appended to itself; that is refused before anything is added.
    if (!l || !o || l == o) return false;
    // The loop runs over a copy of the handles, so creating items cannot disturb the vector it
    // walks.
    const std::vector<QHANDLE> items = o->items;
    for (QHANDLE item : items) {
      const Var* src = H.GetVar(item);
      // The name is copied too, so that the pointer given to CreateItem belongs to this function
      // and not to the source item.
      const std::string name = src->name;
      const QHANDLE copy = H.CreateItem(list, src->type, name.c_str());
      // Nothing is rolled back on failure: if the second of three items fails, the answer is false
      // and the copy of the first stays in the list.
      if (copy == 0 || !H.CopyValue(copy, item)) return false;
    }
    return true;
  }, list, other);
}

}  // namespace

QH_SIG(list, CreateItem);
QH_SIG(list, GetItemI);
QH_SIG(list, GetItemA);
QH_SIG(list, DelAll);

void AddListFunctions(FnTable& table) {
  QH_SLOT(table, list, nItems);
  QH_SLOT(table, list, CreateItem);
  QH_SLOT(table, list, GetItemI);
  QH_SLOT(table, list, GetItemA);
  QH_SLOT(table, list, DelItemI);
  QH_SLOT(table, list, DelItemA);
  QH_SLOT(table, list, DelAll);
  QH_SLOT(table, list, SortI);
  QH_SLOT(table, list, SortA);
  QH_SLOT(table, list, Append);
}

}  // namespace qhost
