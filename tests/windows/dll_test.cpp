// The built vantrel.dll as the real host sees it: loaded with LoadLibrary,
// its exports found by their decorated stdcall names, its booleans read as
// whole registers, its last-resort reports shown with MessageBoxA.
#include "platform/windows_lean.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "algorithms/random15.h"
#include "host/qhost.h"
#include "tests/support/fixture.h"

namespace {

// vantrel.dll of this build: in VANTREL_BUILD_DIR when ctest sets it, else one
// folder above this program (build/tests/test_windows.exe).
std::string DllPath() {
  if (const char* dir = std::getenv("VANTREL_BUILD_DIR")) {
    if (*dir != '\0') return std::string(dir) + "/vantrel.dll";
  }
  char exe[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
  std::string path(exe, n < sizeof exe ? n : 0);
  const size_t slash = path.find_last_of("/\\");
  path = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  return path + "\\..\\vantrel.dll";
}

// One MessageBoxA call as the module made it.
struct Box {
  HWND owner;
  std::string text;
  std::string caption;
  UINT type;
};
std::vector<Box> g_boxes;

int WINAPI CaptureMessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  g_boxes.push_back(Box{owner, text ? text : "(null)", caption ? caption : "(null)", type});
  return IDOK;
}

// Points the slot of dll!function in the module's import address table at
// replacement, so that the module's own calls land there; returns the old
// address, null when the module does not import that function.
void* PatchImport(HMODULE module, const char* dll, const char* function, void* replacement) {
  auto* base = reinterpret_cast<unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return nullptr;
  for (auto* imp = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); imp->Name != 0;
       ++imp) {
    if (_stricmp(reinterpret_cast<const char*>(base + imp->Name), dll) != 0) continue;
    const DWORD namesRva = imp->OriginalFirstThunk != 0 ? imp->OriginalFirstThunk : imp->FirstThunk;
    const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + namesRva);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) != 0) continue;
      DWORD old = 0;
      if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old)) return nullptr;
      void* previous = reinterpret_cast<void*>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
      return previous;
    }
  }
  return nullptr;
}

const char* const kDecorated[] = {
    "_qorGetApiVersion@0",         "_qorInitAPI@8",         "_qorUnloadAPI@0",         "_qorInitPlugin@0",
    "_qorKmeansRGB@8",             "_qorIntegrateCentroidsRGB@8", "_qorSmoothRGB@8",   "_qorSmoothRadialRGB@8",
    "_qorSmoothConicalRGB@8",      "_qorSmoothGaussianRGB@8",     "_qorRGB2HSI@8",     "_qorClusterUI@8",
};

// The exports as a host that reads a 32-bit BOOL sees them: the whole of EAX.
typedef uint32_t(__stdcall* RawInit)(QorLookupFn, QPLUGINID);
typedef uint32_t(__stdcall* RawNoArgs)(void);
typedef uint32_t(__stdcall* RawEntry)(QHANDLE, QHANDLE);

// The DLL loaded on its own, with its MessageBoxA import captured. Every test
// gets a freshly loaded module (its table, its random generator at the start).
class DllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_boxes.clear();
    path_ = DllPath();
    module_ = LoadLibraryA(path_.c_str());
    ASSERT_NE(module_, nullptr) << path_ << ": error " << GetLastError();
    ASSERT_NE(PatchImport(module_, "user32.dll", "MessageBoxA", reinterpret_cast<void*>(&CaptureMessageBoxA)),
              nullptr)
        << "vantrel.dll does not call USER32!MessageBoxA";
  }
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  template <typename T>
  T Fn(const char* decorated) const {
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module_, decorated)));
  }

  std::string path_;
  HMODULE module_ = nullptr;
};

TEST_F(DllTest, EveryExportIsFoundByItsDecoratedNameOnly) {
  for (const char* name : kDecorated) {
    EXPECT_NE(GetProcAddress(module_, name), nullptr) << name;
    // Neither the plain name nor MinGW's own forms of it.
    std::string plain(name + 1);
    EXPECT_EQ(GetProcAddress(module_, plain.c_str()), nullptr) << plain;
    plain.erase(plain.find('@'));
    EXPECT_EQ(GetProcAddress(module_, plain.c_str()), nullptr) << plain;
  }
  auto version = Fn<const char*(__stdcall*)(void)>("_qorGetApiVersion@0");
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version(), "13.3.0");  // before any binding
}

TEST_F(DllTest, BooleansFillTheWholeRegister) {
  qhost::Host host;
  auto init = Fn<RawInit>("_qorInitAPI@8");
  auto initPlugin = Fn<RawNoArgs>("_qorInitPlugin@0");
  auto unload = Fn<RawNoArgs>("_qorUnloadAPI@0");
  auto hsi = Fn<RawEntry>("_qorRGB2HSI@8");
  auto kmeans = Fn<RawEntry>("_qorKmeansRGB@8");
  auto cluster = Fn<RawEntry>("_qorClusterUI@8");
  ASSERT_TRUE(init && initPlugin && unload && hsi && kmeans && cluster);

  EXPECT_EQ(init(nullptr, host.PluginID()), 0u);
  EXPECT_EQ(init(host.Lookup(), nullptr), 0u);
  EXPECT_EQ(init(host.Lookup(), host.PluginID()), 1u);
  EXPECT_EQ(initPlugin(), 1u);

  QHANDLE rval = host.CreateVar(QT_BOOL);
  QHANDLE args = host.CreateVar(QT_LIST);
  EXPECT_EQ(hsi(rval, 0), 0u);     // no argument list
  EXPECT_EQ(kmeans(0, args), 0u);  // no return value
  QHANDLE in = host.CreateVar(QT_MAP);
  QHANDLE out = host.CreateVar(QT_MAP);
  host.InitMap(in, 4, 3, QM_RGB);
  QHANDLE call = host.NewArgList("calc.RGB.ConvertToHSI");
  ASSERT_NE(call, 0u);
  host.SetHandle(host.ListItem(call, 0), in);
  host.SetHandle(host.ListItem(call, 1), out);
  EXPECT_EQ(hsi(rval, call), 1u);
  bool result = false;
  EXPECT_TRUE(host.GetBool(rval, &result));
  EXPECT_TRUE(result);
  EXPECT_EQ(cluster(0, 0), 1u);  // no file chosen: ends at once, with true
  EXPECT_EQ(unload(), 0u);
  EXPECT_EQ(g_boxes.size(), 2u);  // only the two refused bindings
}

TEST_F(DllTest, LastResortReportsAreErrorBoxesWithoutOwner) {
  qhost::Host host;
  auto init = Fn<RawInit>("_qorInitAPI@8");
  auto unload = Fn<RawNoArgs>("_qorUnloadAPI@0");
  auto smooth = Fn<RawEntry>("_qorSmoothRGB@8");
  ASSERT_TRUE(init && unload && smooth);

  init(nullptr, nullptr);
  init(host.Lookup(), nullptr);
  // Unbound: the first wrapper call of the export reports its missing host
  // function through the message box.
  unload();
  QHANDLE rval = host.CreateVar(QT_BOOL);
  QHANDLE args = host.CreateVar(QT_LIST);
  EXPECT_EQ(smooth(rval, args), 0u);

  ASSERT_GE(g_boxes.size(), 3u);
  EXPECT_EQ(g_boxes[0].caption, "Qorvane initialisation");
  EXPECT_EQ(g_boxes[0].text, "Invalid callback handle");
  EXPECT_EQ(g_boxes[1].caption, "Qorvane initialisation");
  EXPECT_EQ(g_boxes[1].text, "Invalid ID handle");
  EXPECT_EQ(g_boxes[2].caption, "Qorvane error");
  EXPECT_EQ(g_boxes[2].text, "qvar_SetValueEx error - function not found");
  for (const Box& b : g_boxes) {
    EXPECT_EQ(b.owner, nullptr) << b.text;
    EXPECT_EQ(b.type, static_cast<UINT>(MB_ICONERROR)) << b.text;
  }
}

// The reference host drives the DLL the way the real host does and gets the
// same bits as from the module linked into this program: handles, floats and
// the stdcall frames cross the DLL boundary intact.
class DllAgainstStaticTest : public vtest::HostTest {};

TEST_F(DllAgainstStaticTest, ReferenceHostGetsTheSameResultsThroughTheDll) {
  qhost::Host dllHost;
  std::string error;
  ASSERT_TRUE(dllHost.LoadModule(DllPath(), &error)) << error;
  ASSERT_TRUE(dllHost.BindModule(&error)) << error;
  ASSERT_EQ(dllHost.Registrations().size(), 8u);
  EXPECT_EQ(dllHost.Registrations().back().name, "UI.Vantrel.ClusterImage_UI");
  ASSERT_EQ(dllHost.MenuItems().size(), 1u);
  EXPECT_EQ(dllHost.MenuItems()[0].text, "Cluster image");
  EXPECT_EQ(dllHost.Reports().size(), 0u);

  // This program's module, bound to the fixture's host.
  ASSERT_TRUE(qorInitPlugin());
  // Both generators at the start: the DLL was just loaded.
  vantrel::SetRandomState(1);

  struct Run {
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> mask;
    std::vector<float> centroids;
    std::vector<std::string> logs;
    bool rval[3] = {false, false, false};
  };
  auto run = [](qhost::Host& h, QHANDLE in) {
    Run r;
    QHANDLE smooth = h.CreateVar(QT_MAP);
    QHANDLE mask = h.CreateVar(QT_MAP);
    QHANDLE centroids = h.CreateVar(QT_BUFFER);
    QHANDLE args = h.NewArgList("calc.RGB.SmoothGaussian");
    h.SetHandle(h.ListItem(args, 0), in);
    h.SetHandle(h.ListItem(args, 1), smooth);
    h.SetFloat(h.ListItem(args, 2), 1.3f);
    QHANDLE rval = 0;
    EXPECT_TRUE(h.Execute("calc.RGB.SmoothGaussian", args, &rval));
    h.GetBool(rval, &r.rval[0]);
    r.pixels = h.ReadMap(smooth);

    args = h.NewArgList("calc.Vantrel.KmeansRGB");
    h.SetHandle(h.ListItem(args, 0), smooth);
    h.SetHandle(h.ListItem(args, 1), mask);
    h.SetInt(h.ListItem(args, 2), 4);
    h.SetInt(h.ListItem(args, 3), 3);
    h.SetHandle(h.ListItem(args, 4), centroids);
    rval = 0;
    EXPECT_TRUE(h.Execute("calc.Vantrel.KmeansRGB", args, &rval));
    h.GetBool(rval, &r.rval[1]);
    r.mask = h.ReadMap(mask);
    const float* c = static_cast<const float*>(h.BufferData(centroids));
    if (c != nullptr) r.centroids.assign(c, c + 3 * h.BufferItems(centroids));

    QHANDLE hsi = h.CreateVar(QT_MAP);
    args = h.NewArgList("calc.RGB.ConvertToHSI");
    h.SetHandle(h.ListItem(args, 0), in);
    h.SetHandle(h.ListItem(args, 1), hsi);
    rval = 0;
    EXPECT_TRUE(h.Execute("calc.RGB.ConvertToHSI", args, &rval));
    h.GetBool(rval, &r.rval[2]);
    const std::vector<uint8_t> hsiPixels = h.ReadMap(hsi);
    r.pixels.insert(r.pixels.end(), hsiPixels.begin(), hsiPixels.end());
    r.logs = h.Logs();
    return r;
  };

  QHANDLE dllInput = dllHost.CreateVar(QT_MAP);
  dllHost.InitMap(dllInput, 23, 17, QM_RGB, 8);
  QHANDLE staticInput = NewPatternMap(23, 17, 5, 8);
  dllHost.WriteMap(dllInput, host.ReadMap(staticInput));

  const Run viaDll = run(dllHost, dllInput);
  const Run linked = run(host, staticInput);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(viaDll.rval[i]) << i;
    EXPECT_TRUE(linked.rval[i]) << i;
  }
  EXPECT_EQ(viaDll.pixels.size(), 23u * 17u * 6u);
  EXPECT_TRUE(viaDll.pixels == linked.pixels);
  EXPECT_EQ(viaDll.mask.size(), 23u * 17u * 2u);
  EXPECT_TRUE(viaDll.mask == linked.mask);
  EXPECT_EQ(viaDll.centroids.size(), 12u);
  EXPECT_TRUE(viaDll.centroids == linked.centroids);
  EXPECT_FALSE(viaDll.logs.empty());
  EXPECT_EQ(viaDll.logs, linked.logs);
  EXPECT_EQ(dllHost.Reports().size(), 0u);
}

}  // namespace
