// Endurance: every calc export and the clustering command, run a few
// hundred times in one process against one host. Neither the host variables
// alive after each call nor the process's resident memory may grow.
//
// VANTREL_ENDURANCE_ROUNDS sets the number of rounds (default 300).
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "binding/exports.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;

namespace {

using vtest::kAddressSanitizer;

int Rounds() {
  const char* env = std::getenv("VANTREL_ENDURANCE_ROUNDS");
  const int n = env != nullptr ? std::atoi(env) : 0;
  return n > 0 ? n : 300;
}

// Resident memory in bytes, or -1 where /proc/self/statm is not to be had.
long long ResidentBytes() {
#if defined(_WIN32)
  return -1;
#else
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  if (got != 2) return -1;
  return resident * static_cast<long long>(sysconf(_SC_PAGESIZE));
#endif
}

class OneFileUi : public qhost::Ui {
 public:
  bool ChooseFile(const std::string&, const std::string&, std::string* path) override {
    *path = file;
    return true;
  }
  bool EditList(const std::string&, qhost::Host& host, QHANDLE list) override {
    host.SetInt(host.ListItemByName(list, "nClustersMax"), 8);
    host.SetInt(host.ListItemByName(list, "nMaxIterations"), 2);
    return true;
  }
  std::string file;
};

class Endurance : public vtest::HostTest {
 protected:
  QHANDLE Args(const std::vector<std::pair<int32_t, double>>& items, const std::vector<QHANDLE>& handles) {
    const QHANDLE list = host.CreateVar(QT_LIST);
    size_t h = 0;
    for (const auto& i : items) {
      const QHANDLE v = host.AddItem(list, i.first, "arg");
      if (i.first == QT_INT) host.SetInt(v, static_cast<int32_t>(i.second));
      if (i.first == QT_FLOAT) host.SetFloat(v, static_cast<float>(i.second));
      if (i.first == QT_VARHANDLE) host.SetHandle(v, handles[h++]);
    }
    return list;
  }

  // One call: the export must succeed and leave the count of live host
  // variables as it found it.
  void Call(const char* name, QORBOOL(QOR_CALL* fn)(QHANDLE, QHANDLE), QHANDLE args, int round) {
    const QHANDLE rval = host.CreateVar(QT_BOOL);
    const size_t live = host.LiveVariables();
    ASSERT_EQ(fn(rval, args), 1) << name << ", round " << round;
    bool ok = false;
    ASSERT_TRUE(host.GetBool(rval, &ok));
    ASSERT_TRUE(ok) << name << ", round " << round << (Reports().empty() ? "" : ": " + Reports()[0]);
    ASSERT_EQ(host.LiveVariables(), live) << name << ", round " << round;
    host.DeleteVar(rval);
  }
};

TEST_F(Endurance, NeitherHostVariablesNorMemoryGrow) {
  const int rounds = Rounds();
  const fs::path dir = fs::path(::testing::TempDir()) / "vantrel_endurance";
  fs::remove_all(dir);
  fs::create_directories(dir);
  OneFileUi ui;
  host.SetUi(&ui);
  {
    const QHANDLE img = NewPatternMap(16, 12, 3);
    std::string error;
    ui.file = (dir / "field.png").string();
    ASSERT_TRUE(host.SaveImage(img, ui.file, &error)) << error;
    host.DeleteVar(img);
  }

  // The caller's maps and buffers, made once; the module re-uses them from
  // the second round on, as a script that calls it in a loop would.
  const QHANDLE in = NewPatternMap(32, 24, 1);
  const QHANDLE mosaic = NewPatternMap(32, 24, 2, 16);
  const QHANDLE out = NewMap(0, 0);
  const QHANDLE outMosaic = NewMap(0, 0);
  const QHANDLE hsi = NewMap(0, 0);
  const QHANDLE mask = NewMap(0, 0);
  const QHANDLE cent = host.CreateVar(QT_BUFFER);
  const QHANDLE painted = NewMap(0, 0);
  const QHANDLE means = host.CreateVar(QT_BUFFER);
  const QHANDLE counts = host.CreateVar(QT_BUFFER);
  const int32_t k = 500;  // working arrays big enough for a leak of them to show

  const QHANDLE smoothArgs = Args({{QT_VARHANDLE, 0}, {QT_VARHANDLE, 0}, {QT_INT, 0}, {QT_FLOAT, 2.5}, {QT_FLAGS, 0}},
                                  {in, out});
  const QHANDLE radialArgs = Args({{QT_VARHANDLE, 0}, {QT_VARHANDLE, 0}, {QT_FLOAT, 1.5}, {QT_FLAGS, 0}}, {mosaic, outMosaic});
  const QHANDLE conicalArgs = Args({{QT_VARHANDLE, 0}, {QT_VARHANDLE, 0}, {QT_FLOAT, 2.0}, {QT_FLAGS, 0}}, {in, out});
  const QHANDLE gaussArgs = Args({{QT_VARHANDLE, 0}, {QT_VARHANDLE, 0}, {QT_FLOAT, 2.0}, {QT_FLAGS, 0}}, {in, out});
  const QHANDLE hsiArgs = Args({{QT_VARHANDLE, 0}, {QT_VARHANDLE, 0}, {QT_FLAGS, 0}}, {in, hsi});
  const QHANDLE kmeansArgs = Args({{QT_VARHANDLE, 0}, {QT_VARHANDLE, 0}, {QT_INT, k}, {QT_INT, 2}, {QT_VARHANDLE, 0},
                                   {QT_FLAGS, 0}, {QT_VARHANDLE, 0}},
                                  {in, mask, cent, 0});
  // Temporaries of its own in odd rounds (no buffers given), the caller's in even ones.
  const QHANDLE integrateArgs = Args({{QT_VARHANDLE, 0}, {QT_VARHANDLE, 0}, {QT_VARHANDLE, 0}, {QT_VARHANDLE, 0},
                                      {QT_VARHANDLE, 0}, {QT_INT, k}, {QT_FLAGS, 0}},
                                     {in, mask, painted, means, counts});
  const QHANDLE integrateTempArgs = Args({{QT_VARHANDLE, 0}, {QT_VARHANDLE, 0}, {QT_VARHANDLE, 0}, {QT_VARHANDLE, 0},
                                          {QT_VARHANDLE, 0}, {QT_INT, k}, {QT_FLAGS, 0}},
                                         {in, mask, 0, 0, 0});

  const int warmUp = rounds < 60 ? rounds / 2 : 30;
  size_t liveAtWarmUp = 0;
  long long rssAtWarmUp = -1;
  for (int round = 0; round < rounds; ++round) {
    if (round == warmUp) {
      liveAtWarmUp = host.LiveVariables();
      rssAtWarmUp = ResidentBytes();
    }
    Call("qorSmoothRGB", &qorSmoothRGB, smoothArgs, round);
    Call("qorSmoothRadialRGB", &qorSmoothRadialRGB, radialArgs, round);
    Call("qorSmoothConicalRGB", &qorSmoothConicalRGB, conicalArgs, round);
    Call("qorSmoothGaussianRGB", &qorSmoothGaussianRGB, gaussArgs, round);
    Call("qorRGB2HSI", &qorRGB2HSI, hsiArgs, round);
    Call("qorKmeansRGB", &qorKmeansRGB, kmeansArgs, round);
    Call("qorIntegrateCentroidsRGB", &qorIntegrateCentroidsRGB, round % 2 ? integrateTempArgs : integrateArgs,
         round);
    const size_t live = host.LiveVariables();
    ASSERT_EQ(qorClusterUI(0, 0), 1) << "round " << round << (Reports().empty() ? "" : ": " + Reports()[0]);
    ASSERT_EQ(host.LiveVariables(), live) << "qorClusterUI, round " << round;
    ASSERT_TRUE(Reports().empty()) << Reports()[0];
    host.ClearMessages();
    if (HasFatalFailure()) break;
  }
  EXPECT_TRUE(fs::exists(dir / "field_clustered.bmp"));
  EXPECT_TRUE(fs::exists(dir / "field_centroids.csv"));
  EXPECT_EQ(host.LiveVariables(), liveAtWarmUp);

  const long long rssAtEnd = ResidentBytes();
  std::printf("endurance: %d rounds of the seven calc exports and the clustering command; live host variables %zu"
              " after round %d and %zu at the end",
              rounds, liveAtWarmUp, warmUp, host.LiveVariables());
  if (rssAtWarmUp > 0 && rssAtEnd > 0) {
    std::printf("; resident memory %.1f MiB after round %d, %.1f MiB at the end", rssAtWarmUp / 1048576.0, warmUp,
                rssAtEnd / 1048576.0);
  }
  std::printf("\n");
  if (rssAtWarmUp < 0 || rssAtEnd < 0) {
    std::printf("endurance: no /proc/self/statm here, resident memory not checked\n");
  } else if (kAddressSanitizer) {
    // The sanitizer holds freed memory back on purpose, and finds leaks itself.
    std::printf("endurance: resident memory not checked under AddressSanitizer (its leak check runs instead)\n");
  } else {
    // A leak of the per-call working arrays (some 25 KiB a round) would add
    // several MiB; allocator noise stays well below this.
    EXPECT_LT(rssAtEnd - rssAtWarmUp, 2LL * 1024 * 1024);
  }
  host.SetUi(nullptr);
  fs::remove_all(dir);
}

}  // namespace
