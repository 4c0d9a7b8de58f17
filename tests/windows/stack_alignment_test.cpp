// A host built with Microsoft's compiler calls the exports with the stack
// aligned to 4 bytes only, where code from this compiler assumes 16 (SSE
// stores to the stack fault when it is not). The DLL must work from any
// 4-byte aligned stack: every export is called here with the stack at 4, 8
// and 12 bytes past a 16-byte boundary, and must give the same results as a
// call from an aligned stack.
#include "platform/windows_lean.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/qhost.h"

// uint32_t CallWithStackAt(void* fn, uint32_t a, uint32_t b, uint32_t offset):
// calls the stdcall function fn(a, b) with ESP at the call instruction equal
// to a multiple of 16 minus (offset + 8) bytes; offset 8 is the aligned call.
asm(R"(
    .text
    .globl _CallWithStackAt
_CallWithStackAt:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    andl $-16, %esp
    subl 20(%ebp), %esp
    pushl 16(%ebp)
    pushl 12(%ebp)
    call *8(%ebp)
    leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");
extern "C" uint32_t CallWithStackAt(void* fn, uint32_t a, uint32_t b, uint32_t offset);

namespace {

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

// The offset for a stack that is `misalign` bytes past a 16-byte boundary at the call.
uint32_t OffsetFor(uint32_t misalign) { return (32u - misalign - 8u) & 15u; }

// What one round of calls leaves behind.
struct Outcome {
  std::vector<uint32_t> returns;
  std::vector<std::vector<uint8_t>> maps;
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<std::string> files;
  std::vector<std::string> logs;
  std::vector<std::string> reports;
};

std::string ReadFile(const std::string& path) {
  std::string bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
  }
  return bytes;
}

// "Cluster image" on a file of our own, with the dialogs' defaults.
struct ChooseImage : qhost::Ui {
  std::string path;
  bool ChooseFile(const std::string&, const std::string&, std::string* chosen) override {
    *chosen = path;
    return true;
  }
  bool EditList(const std::string&, qhost::Host&, QHANDLE) override { return true; }
};

// Binds the DLL to a fresh host (the DLL freshly loaded, its random
// generator at the start) and runs every export, each called from a stack
// `misalign` bytes past a 16-byte boundary.
Outcome RunAll(uint32_t misalign) {
  Outcome o;
  qhost::Host host;
  ChooseImage ui;
  host.SetUi(&ui);
  std::string error;
  if (!host.LoadModule(DllPath(), &error)) {
    ADD_FAILURE() << error;
    return o;
  }
  const uint32_t off = OffsetFor(misalign);
  // The thunk restores its own stack pointer, so the exports without
  // arguments go through it too.
  auto call = [&](const char* name, uint32_t a, uint32_t b) {
    void* fn = host.Export(name);
    EXPECT_NE(fn, nullptr) << name;
    return fn ? CallWithStackAt(fn, a, b, off) : 0xFFFFFFFFu;
  };
  auto u32 = [](auto v) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v)); };
  EXPECT_STREQ(reinterpret_cast<const char*>(static_cast<uintptr_t>(call("qorGetApiVersion", 0, 0))), "13.3.0");
  o.returns.push_back(call("qorInitAPI", u32(host.Lookup()), u32(host.PluginID())));
  o.returns.push_back(call("qorInitPlugin", 0, 0));

  // Runs a registered function through its export: items by position.
  auto entry = [&](const char* exportName, const char* function, const std::vector<QHANDLE>& handles,
                   const std::vector<std::pair<size_t, float>>& numbers) {
    const QHANDLE args = host.NewArgList(function);
    for (size_t i = 0; i < handles.size(); ++i) host.SetHandle(host.ListItem(args, i), handles[i]);
    for (const auto& n : numbers) {
      const QHANDLE item = host.ListItem(args, n.first);
      if (host.TypeOf(item) == QT_INT) {
        host.SetInt(item, static_cast<int32_t>(n.second));
      } else {
        host.SetFloat(item, n.second);
      }
    }
    const QHANDLE rval = host.CreateVar(QT_BOOL);
    o.returns.push_back(call(exportName, static_cast<uint32_t>(rval), static_cast<uint32_t>(args)));
    bool value = false;
    host.GetBool(rval, &value);
    o.returns.push_back(value ? 1u : 0u);
    host.DeleteVar(rval);
    host.DeleteVar(args);
  };

  const int32_t w = 29, h = 21;
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  uint32_t s = 2463534242u;
  for (uint8_t& b : px) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    b = static_cast<uint8_t>(s >> 24);
  }
  // A single block (read and written in place) and a mosaic (through the host).
  for (int32_t tile : {0, 8}) {
    const QHANDLE in = host.CreateVar(QT_MAP);
    host.InitMap(in, w, h, QM_RGB, tile);
    host.WriteMap(in, px);
    const QHANDLE out = host.CreateVar(QT_MAP);
    for (int mode = 0; mode < 4; ++mode) {
      entry("qorSmoothRGB", "calc.RGB.SmoothEx", {in, out}, {{2, static_cast<float>(mode)}, {3, 1.6f}});
      o.maps.push_back(host.ReadMap(out));
    }
    entry("qorSmoothRadialRGB", "calc.RGB.SmoothRadial", {in, out}, {{2, 2.2f}});
    o.maps.push_back(host.ReadMap(out));
    entry("qorSmoothConicalRGB", "calc.RGB.SmoothConical", {in, out}, {{2, 1.4f}});
    o.maps.push_back(host.ReadMap(out));
    entry("qorSmoothGaussianRGB", "calc.RGB.SmoothGaussian", {in, out}, {{2, 0.9f}});
    o.maps.push_back(host.ReadMap(out));
    entry("qorRGB2HSI", "calc.RGB.ConvertToHSI", {in, out}, {});
    o.maps.push_back(host.ReadMap(out));

    const QHANDLE mask = host.CreateVar(QT_MAP);
    const QHANDLE centroids = host.CreateVar(QT_BUFFER);
    const QHANDLE counts = host.CreateVar(QT_BUFFER);
    entry("qorKmeansRGB", "calc.Vantrel.KmeansRGB", {in, mask, 0, 0, centroids}, {{2, 5.0f}, {3, 3.0f}});
    o.maps.push_back(host.ReadMap(mask));
    entry("qorIntegrateCentroidsRGB", "calc.Vantrel.IntegrateCentroidsRGB", {in, mask, out, centroids, counts},
          {{5, 5.0f}});
    o.maps.push_back(host.ReadMap(out));
    for (QHANDLE buf : {centroids, counts}) {
      const uint8_t* p = static_cast<const uint8_t*>(host.BufferData(buf));
      const size_t size = host.BufferItemType(buf) == QB_RGBF ? 12 : 8;
      o.buffers.emplace_back(p, p + (p ? size * static_cast<size_t>(host.BufferItems(buf)) : 0));
    }
    for (QHANDLE v : {counts, centroids, mask, out, in}) host.DeleteVar(v);
  }

  // The menu command, start to end, on an image file of its own.
  const std::string base = ::testing::TempDir() + "vantrel_stack_" + std::to_string(misalign);
  {
    const QHANDLE image = host.CreateVar(QT_MAP);
    host.InitMap(image, w, h, QM_RGB);
    host.WriteMap(image, px);
    EXPECT_TRUE(host.SaveImage(image, base + ".png", &error)) << error;
    host.DeleteVar(image);
  }
  ui.path = base + ".png";
  o.returns.push_back(call("qorClusterUI", 0, 0));
  for (const char* suffix : {".png", "_clustered.bmp", "_centroids.csv"}) {
    o.files.push_back(ReadFile(base + suffix));
    std::remove((base + suffix).c_str());
  }
  o.returns.push_back(call("qorUnloadAPI", 0, 0));
  o.logs = host.Logs();
  o.reports = host.Reports();
  return o;
}

TEST(StackAlignment, EveryExportWorksFromAStackAlignedToFourBytesOnly) {
  const Outcome aligned = RunAll(0);
  ASSERT_EQ(aligned.maps.size(), 20u);
  EXPECT_EQ(aligned.reports, std::vector<std::string>());
  ASSERT_EQ(aligned.files.size(), 3u);
  EXPECT_FALSE(aligned.files[1].empty());  // the clustered bitmap was written
  EXPECT_FALSE(aligned.files[2].empty());  // and the table
  for (uint32_t misalign : {4u, 8u, 12u}) {
    SCOPED_TRACE(misalign);
    const Outcome o = RunAll(misalign);
    EXPECT_EQ(o.returns, aligned.returns);
    EXPECT_TRUE(o.maps == aligned.maps);
    EXPECT_TRUE(o.buffers == aligned.buffers);
    EXPECT_TRUE(o.files == aligned.files);
    EXPECT_EQ(o.logs, aligned.logs);
    EXPECT_EQ(o.reports, aligned.reports);
  }
}

}  // namespace
