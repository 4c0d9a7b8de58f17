// The Host's own interface: what a front end or a test asks of the objects.
#include "host/files/file_paths.h"
#include "host/model/impl.h"
#include "host/model/live_hosts.h"

namespace qhost {

// Turns calls from a front end or a test into work on the Impl, and gives Ui its plain answers: no
// file chosen, edits accepted, progress allowed to go on. Variables, lists, buffers and maps are
// named by handles, which GetVar, GetVarOf or GetMap resolve first; a stale handle or one of the
// wrong type then ends in false, 0, null or an empty value. Map pixels pass through the Impl's row
// copying, which hides whether a map is one block, a mosaic or kept in the tile store. Failed
// loads and saves leave their reason in lastFileError.
bool Ui::ChooseFile(const std::string&, const std::string&, std::string*) { return false; }
void Ui::FileNote(const std::string&, const std::string&) {}
bool Ui::EditList(const std::string&, Host&, QHANDLE) { return true; }
bool Ui::EditValue(const std::string&, Host&, QHANDLE) { return true; }
void Ui::ProgressShown(QHANDLE, const std::string&) {}
void Ui::ProgressTitle(QHANDLE, const std::string&) {}
bool Ui::ProgressUpdate(QHANDLE, int64_t, int64_t) { return true; }
void Ui::ProgressClosed(QHANDLE) {}

Host::Host() : impl_(std::make_unique<Impl>(this)) {}

Host::~Host() {
  // Stray calls from the module fail from here on.
  UnregisterHost(this);
  // Cleared before the module is closed, so its shutdown finds no front end to call.
  impl_->ui = nullptr;
  // The shortcuts' records go with it: they answer for this host no more.
  impl_->watch.reset();
  // impl_ is a member and outlives this body, so the handle table and the maps still exist while
  // the module shuts down. With watch gone, Invalidate does nothing.
  impl_->CloseModule();
}

// The ID is this object's address, which FindHost compares with the registered hosts; it stops
// resolving once the destructor has unregistered the host.
QPLUGINID Host::PluginID() { return static_cast<QPLUGINID>(this); }

// ---- variables ----

QHANDLE Host::CreateVar(int32_t typeID) { return impl_->CreateVar(typeID); }
bool Host::DeleteVar(QHANDLE var) { return impl_->DeleteVar(var); }
// True for variables only: the handle of a tile or a format resolves to an object of another kind
// and gives false.
bool Host::IsLive(QHANDLE var) const { return impl_->GetVar(var) != nullptr; }
int32_t Host::TypeOf(QHANDLE var) const {
  const Var* v = impl_->GetVar(var);
  return v ? v->type : 0;
}

bool Host::SetBool(QHANDLE var, bool v) {
  Var* x = impl_->GetVar(var);
  // SetValue reads through an untyped pointer, so the type tag and the pointee must agree; a
  // QT_BOOL travels as one byte, 0 or 1.
  const uint8_t b = v ? 1 : 0;
  return x && impl_->SetValue(*x, QT_BOOL, &b);
}
bool Host::SetInt(QHANDLE var, int32_t v) {
  Var* x = impl_->GetVar(var);
  return x && impl_->SetValue(*x, QT_INT, &v);
}
bool Host::SetFloat(QHANDLE var, float v) {
  Var* x = impl_->GetVar(var);
  return x && impl_->SetValue(*x, QT_FLOAT, &v);
}
bool Host::SetHandle(QHANDLE var, QHANDLE v) {
  Var* x = impl_->GetVar(var);
  return x && impl_->SetValue(*x, QT_VARHANDLE, &v);
}
bool Host::SetFlags(QHANDLE var, uint32_t v) {
  Var* x = impl_->GetVar(var);
  return x && impl_->SetValue(*x, QT_FLAGS, &v);
}
bool Host::GetBool(QHANDLE var, bool* v) const {
  const Var* x = impl_->GetVar(var);
  uint8_t b = 0;
  // Read into a local byte first, so *v changes only on success.
  if (!v || !x || !impl_->GetValue(*x, QT_BOOL, &b)) return false;
  *v = b != 0;
  return true;
}
bool Host::GetInt(QHANDLE var, int32_t* v) const {
  const Var* x = impl_->GetVar(var);
  return x && impl_->GetValue(*x, QT_INT, v);
}
bool Host::GetFloat(QHANDLE var, float* v) const {
  const Var* x = impl_->GetVar(var);
  return x && impl_->GetValue(*x, QT_FLOAT, v);
}
bool Host::GetHandle(QHANDLE var, QHANDLE* v) const {
  const Var* x = impl_->GetVar(var);
  return x && impl_->GetValue(*x, QT_VARHANDLE, v);
}
std::string Host::GetText(QHANDLE str) const {
  const Var* v = impl_->GetVar(str);
  // File selectors can be read as text too, while SetText takes strings only. An empty result may
  // mean empty text or an unsuitable handle.
  return v && (v->type == QT_STRING || v->type == QT_FILESEL) ? v->text : std::string();
}
bool Host::SetText(QHANDLE str, const std::string& text) {
  Var* v = impl_->GetVarOf(str, QT_STRING);
  if (!v) return false;
  v->text = text;
  return true;
}

// ---- lists ----

QHANDLE Host::AddItem(QHANDLE list, int32_t typeID, const std::string& name) {
  return impl_->CreateItem(list, typeID, name.c_str());
}
size_t Host::ListSize(QHANDLE list) const {
  const Var* l = impl_->GetVarOf(list, QT_LIST);
  return l ? l->items.size() : 0;
}
QHANDLE Host::ListItem(QHANDLE list, size_t index) const {
  const Var* l = impl_->GetVarOf(list, QT_LIST);
  // 0 can stand for "no item" because Resolve rejects slot number 0.
  return l && index < l->items.size() ? l->items[index] : 0;
}
QHANDLE Host::ListItemByName(QHANDLE list, const std::string& name) const {
  const Var* l = impl_->GetVarOf(list, QT_LIST);
  if (!l) return 0;
  // Names need not be unique here: the first match in list order wins, and items whose handles no
  // longer resolve are passed over.
  for (QHANDLE item : l->items) {
    const Var* v = impl_->GetVar(item);
    if (v && v->name == name) return item;
  }
  return 0;
}
std::string Host::ItemName(QHANDLE item) const {
  const Var* v = impl_->GetVar(item);
  return v ? v->name : std::string();
}

// ---- buffers ----

bool Host::InitBuffer(QHANDLE buf, int32_t nItems, int32_t itemType) {
  Var* v = impl_->GetVarOf(buf, QT_BUFFER);
  // The item size follows from the type; an unlisted type gets size 0 and is refused below.
  const int32_t size = itemType == QB_INT64 ? 8 : itemType == QB_RGBF ? 12 : 0;
  return v && size != 0 && impl_->InitBuffer(*v, nItems, itemType, size);
}
int32_t Host::BufferItems(QHANDLE buf) const {
  const Var* v = impl_->GetVarOf(buf, QT_BUFFER);
  return v ? v->nItems : 0;
}
int32_t Host::BufferItemType(QHANDLE buf) const {
  const Var* v = impl_->GetVarOf(buf, QT_BUFFER);
  return v ? v->itemType : 0;
}
void* Host::BufferData(QHANDLE buf) {
  Var* v = impl_->GetVarOf(buf, QT_BUFFER);
  // The memory belongs to the variable: do not free it, nor keep the pointer once the buffer is
  // set up again or deleted.
  return v && v->nItems > 0 ? v->data.data() : nullptr;
}

// ---- maps ----

bool Host::InitMap(QHANDLE map, int32_t width, int32_t height, int32_t mapType, int32_t tileSize, float horizScale,
                   bool wrap) {
  Var* v = impl_->GetVarOf(map, QT_MAP);
  // Tile size 0 asks for one block, but InitMap switches to storeTileSize when the map must go to
  // the tile store. The old pixels are freed only after the new storage is ready, so a refusal
  // leaves the map as it was.
  return v && tileSize >= 0 && impl_->InitMap(*v, width, height, mapType, tileSize, horizScale, wrap);
}
bool Host::FreeMap(QHANDLE map) {
  Var* v = impl_->GetVarOf(map, QT_MAP);
  if (!v) return false;
  impl_->FreeMap(*v);
  return true;
}
bool Host::GetMapInfo(QHANDLE map, MapInfo* info) const {
  const MapState* m = impl_->GetMap(map);
  if (!m || !info) return false;
  // Filled aside and moved out at the end. A map without pixels still succeeds, with zero sizes.
  MapInfo r;
  r.mapType = m->mapType;
  r.width = m->width;
  r.height = m->height;
  r.pixelSize = m->pixelSize;
  r.allocMode = m->allocMode;
  r.tileSize = m->tileSize;
  r.tilesX = m->tilesX;
  r.tilesY = m->tilesY;
  // allocMode is 0 without pixels, 1 for one block and 2 for tiles.
  r.mosaic = m->allocMode == 2;
  r.fileBacked = m->stored != nullptr;
  r.busy = m->busy;
  r.wrap = m->wrap;
  r.horizScale = m->horizScale;
  for (const TileMem& t : m->tiles) {
    if (t.locked) ++r.lockedTiles;
    if (t.marks != 0) ++r.changedTiles;
  }
  for (const auto& f : m->flags) {
    if (f.second != 0) r.flagsSet.push_back(f.first);
  }
  r.name = m->name;
  *info = std::move(r);
  return true;
}
std::vector<uint8_t> Host::ReadMap(QHANDLE map) const {
  const MapState* m = impl_->GetMap(map);
  // Rows come without tile padding: a 100 x 50 map in tiles of 64 gives 100 * 50 pixels, not 128 *
  // 64. Empty also when the tile store fails.
  return m ? impl_->ReadPixels(*m) : std::vector<uint8_t>();
}
bool Host::WriteMap(QHANDLE map, const std::vector<uint8_t>& pixels) {
  MapState* m = impl_->GetMap(map);
  // The size must match width * height * pixelSize exactly. If the tile store fails midway, the
  // rows already copied stay changed.
  return m && impl_->WritePixels(*m, pixels.data(), pixels.size());
}
bool Host::ReadRows(QHANDLE map, int32_t y0, int32_t n, uint8_t* rows) const {
  MapState* m = impl_->GetMap(map);
  // The range must lie inside the map: with height 100, y0 = 90 allows n = 10, but 11 is refused.
  // The caller's buffer must hold n full rows; its size cannot be checked here.
  return m && rows && impl_->CopyRows(*m, y0, n, rows, false);
}
bool Host::WriteRows(QHANDLE map, int32_t y0, int32_t n, const uint8_t* rows) {
  MapState* m = impl_->GetMap(map);
  // CopyRows serves both directions, hence the cast; with intoMap true it only reads from rows.
  return m && rows && impl_->CopyRows(*m, y0, n, const_cast<uint8_t*>(rows), true);
}
bool Host::LoadImage(QHANDLE map, const std::string& path, int32_t tileSize, std::string* error, int32_t mapType) {
  Var* v = impl_->GetVarOf(map, QT_MAP);
  bool ok = false;
  if (!v) {
    impl_->lastFileError = path + ": not a map variable";
  } else if (tileSize < 0) {
    impl_->lastFileError = path + ": invalid tile size " + std::to_string(tileSize);
  } else if (mapType != QM_RGB && mapType != QM_CLUSTER) {
    impl_->lastFileError = path + ": cannot load as map type " + std::to_string(mapType);
  } else {
    ok = impl_->LoadFile(*v, path, mapType, tileSize);
  }
  // The caller's string is touched only on failure.
  if (!ok && error) *error = impl_->lastFileError;
  return ok;
}
bool Host::SaveImage(QHANDLE map, const std::string& path, std::string* error) {
  Var* v = impl_->GetVarOf(map, QT_MAP);
  bool ok = false;
  if (!v) {
    impl_->lastFileError = path + ": not a map variable";
  } else {
    ok = impl_->SaveFile(*v, path, FileExtension(path));
  }
  if (!ok && error) *error = impl_->lastFileError;
  return ok;
}
void Host::SetLoadTileSize(int32_t tileSize) { impl_->loadTileSize = tileSize > 0 ? tileSize : 0; }
void Host::SetLoadScaling(const ReadOptions& options) { impl_->loadOptions = options; }
void Host::SetLoadsKeptOnDisk(bool onDisk) { impl_->loadsOnDisk = onDisk; }
bool Host::GetMapGeoref(QHANDLE map, Georef* georef) const {
  const MapState* m = impl_->GetMap(map);
  if (!m || !georef) return false;
  *georef = m->georef;
  // The georeference is copied out even when it is not valid, so judge it by the result.
  return m->georef.valid;
}
std::vector<uint8_t> Host::MapAlpha(QHANDLE map) const {
  const MapState* m = impl_->GetMap(map);
  return m ? m->alpha : std::vector<uint8_t>();
}
Validity Host::MapValidity(QHANDLE map) const {
  const MapState* m = impl_->GetMap(map);
  return m ? m->validity : Validity();
}
const std::string& Host::LastFileError() const { return impl_->lastFileError; }

// ---- maps larger than memory ----

void Host::SetMemoryLimit(uint64_t bytes, int32_t tileSize) {
  impl_->memoryLimit = bytes;
  impl_->storeTileSize = tileSize > 0 ? tileSize : 512;
  // Must follow the new limit, which it reads. The store gets what in-memory maps leave, but at
  // least an eighth: a limit of 800 MiB with 750 in use gives 100 MiB. Maps already in memory are
  // not moved.
  impl_->UpdateStoreBudget();
}
uint64_t Host::MemoryLimit() const { return impl_->memoryLimit; }
Host::TileStoreStats Host::StoreStats() const {
  TileStoreStats s;
  s.budget = impl_->store.Budget();
  s.resident = impl_->store.ResidentBytes();
  s.peakResident = impl_->store.PeakResidentBytes();
  s.bytesWritten = impl_->store.BytesWritten();
  s.bytesRead = impl_->store.BytesRead();
  return s;
}
const std::string& Host::LastStoreError() const { return impl_->lastStoreError; }

// ---- functions and the menu ----

const std::vector<Registration>& Host::Registrations() const { return impl_->regs; }
const std::vector<MenuItem>& Host::MenuItems() const { return impl_->menu; }

QHANDLE Host::NewArgList(const std::string& functionName) {
  const int index = impl_->FindFunc(functionName);
  if (index < 0) return 0;
  const QHANDLE list = impl_->CreateVar(QT_LIST);
  if (list == 0) return 0;
  if (!impl_->FillPrototype(impl_->funcs[static_cast<size_t>(index)], list)) {
    // A half-filled list is deleted, so no handle leaks; on success the caller has the list to
    // delete.
    impl_->DeleteVar(list);
    return 0;
  }
  return list;
}

bool Host::Execute(const std::string& functionName, QHANDLE args, QHANDLE* rval) {
  // An unknown name is not caught here: it reaches ExecuteFunc as a negative index.
  return impl_->ExecuteFunc(impl_->FindFunc(functionName), args, rval);
}

// ---- the user interface ----

void Host::SetUi(Ui* ui) {
  impl_->ui = ui;
  // Shortcut records made under the previous Ui may be stale, so they are dropped after the
  // switch. The Ui is not owned and must outlive its use here.
  impl_->Invalidate();
}

// ---- messages ----

const std::vector<std::string>& Host::Reports() const { return impl_->reports; }
const std::vector<std::string>& Host::Logs() const { return impl_->logs; }
// Empties the two message lists only; the sinks stay set.
void Host::ClearMessages() {
  impl_->reports.clear();
  impl_->logs.clear();
}
// Messages gathered before the sink was set are not replayed to it.
void Host::SetReportSink(std::function<void(const std::string&)> sink) { impl_->reportSink = std::move(sink); }
void Host::SetLogSink(std::function<void(const std::string&)> sink) { impl_->logSink = std::move(sink); }

}  // namespace qhost
