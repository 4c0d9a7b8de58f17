// hOptions of "calc.Vantrel.KmeansRGB" through its export: the rule that
// keeps every caller safe, and each option on a small map that shows what it
// does.
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "algorithms/cpu_dispatch.h"
#include "algorithms/kmeans/lab_colour.h"
#include "algorithms/random15.h"
#include "tests/support/kmeans_fixture.h"

namespace {

using ktest::Fmt;
using ktest::Rgb;
using ktest::SameCentroids;

// The report up to the quoted name. A test appends the refused option's name and the closing
// quote, so "seed=0" ends in 'seed', and "=3", which has no name before its equals sign, ends in
// an empty pair of quotes.
const char* const kInvalid = "Vantrel::qorKmeansRGB error:\r\n  - invalid option '";

// What one call leaves behind, with handles named so that calls on fresh
// variables compare.
struct Outcome {
  // The export's return value, kept apart from the bool it leaves in rval because the two can
  // differ: a refused option word gives 0 and false, while a cancelled run gives a true return
  // value with a false result.
  QORBOOL exported = 0;
  bool result = false;
  std::vector<std::string> calls;
  std::vector<std::string> reports, logs;
  // Stays empty unless maskAllocated is set, so check the result before indexing it.
  std::vector<uint16_t> mask;
  // Read whenever the buffer's items are QB_RGBF, also after a failed call. That lets a test see
  // that centroids given by the caller were left as they were.
  std::vector<QorRGBf> centroids;
  uint32_t stateAfter = 0;
  bool maskAllocated = false;
};

class KmeansOptionsTest : public ktest::ClusterTest {
 protected:
  // hOptions: 0, a handle made by the caller, or (text != null) a new string.
  // hCentroids: the caller's buffer, or a new one when 0.
  Outcome Call(QHANDLE img, int32_t K, int32_t passes, const char* text, QHANDLE options = 0,
               uint32_t state = 1234, QHANDLE given = 0) {
    // A text replaces whatever handle was passed in options. The empty string counts as a text and
    // still makes a string variable; null leaves the handle as given, with 0 for no options at
    // all.
    if (text != nullptr) {
      options = host.CreateVar(QT_STRING);
      EXPECT_TRUE(host.SetText(options, text));
    }
    // The mask starts as a fresh 0 by 0 map on each call, so finding it as a QM_CLUSTER map
    // afterwards shows that the call itself allocated it.
    const QHANDLE mask = NewMap(0, 0), cent = given != 0 ? given : host.CreateVar(QT_BUFFER);
    const QHANDLE rval = host.CreateVar(QT_BOOL);
    const QHANDLE args = host.CreateVar(QT_LIST);
    host.SetHandle(host.AddItem(args, QT_VARHANDLE, "hMap"), img);
    host.SetHandle(host.AddItem(args, QT_VARHANDLE, "hMask"), mask);
    host.SetInt(host.AddItem(args, QT_INT, "nClusters"), K);
    host.SetInt(host.AddItem(args, QT_INT, "nIterations"), passes);
    host.SetHandle(host.AddItem(args, QT_VARHANDLE, "hCentroids"), cent);
    host.SetFlags(host.AddItem(args, QT_FLAGS, "Flags"), 0);
    host.SetHandle(host.AddItem(args, QT_VARHANDLE, "hOptions"), options);

    // The generator's state is set and the messages and call log are cleared after the arguments
    // are built. What the outcome records therefore comes from the export alone, not from the
    // setup above.
    vantrel::SetRandomState(state);
    host.ClearMessages();
    host.ClearCallLog();
    host.EnableCallLog(true);
    Outcome o;
    o.exported = qorKmeansRGB(rval, args);
    host.EnableCallLog(false);
    o.stateAfter = vantrel::RandomState();
    host.GetBool(rval, &o.result);
    // Each call makes new variables with new handle numbers, so raw logs of two equal runs would
    // differ. Replacing the numbers by the role they play makes the logs comparable as plain
    // strings.
    std::map<std::string, std::string> names = {{std::to_string(img), "IMG"},   {std::to_string(mask), "MASK"},
                                                {std::to_string(cent), "CENT"}, {std::to_string(args), "ARGS"},
                                                {std::to_string(rval), "RVAL"}};
    if (options != 0) names[std::to_string(options)] = "OPT";
    int other = 0;
    for (const qhost::HostCall& c : host.CallLog()) {
      std::string line = c.name + "(";
      for (const std::string& a : c.args) {
        // An argument counts as a handle when it is all digits and at least eight of them. Small
        // numbers such as a cluster count of 5 or a pixel coordinate stay in the line as they are
        // and still take part in the comparison.
        const bool handle = a.size() > 7 && a.find_first_not_of("0123456789") == std::string::npos;
        // Handles without a role are numbered in the order they first appear: the first becomes
        // H0, the next H1. Two runs match if they use their handles in the same pattern, whatever
        // the numbers were.
        if (handle && names.count(a) == 0) names[a] = "H" + std::to_string(other++);
        line += (handle ? names[a] : a) + ",";
      }
      o.calls.push_back(line + ")");
    }
    o.reports = Reports();
    o.logs = Logs();
    o.maskAllocated = Info(mask).mapType == QM_CLUSTER;
    if (o.maskAllocated) o.mask = MaskOf(mask);
    if (host.BufferItemType(cent) == QB_RGBF) o.centroids = CentroidsOf(cent);
    // Kept for tests that pass the mask on to another export after the call; the next Call
    // overwrites it.
    lastMask = mask;
    return o;
  }
  // The sum of squared distances of the pixels to their centroids.
  double Sse(const std::vector<Rgb>& px, const Outcome& o) {
    // Needs a mask whose labels all index a centroid. A no-data label of 65535 would make at()
    // throw, so this is for runs without the nodata option.
    double s = 0;
    for (size_t i = 0; i < px.size(); ++i) {
      const QorRGBf& c = o.centroids.at(o.mask.at(i));
      const double d[3] = {static_cast<double>(c.r) - px[i][0], static_cast<double>(c.g) - px[i][1],
                           static_cast<double>(c.b) - px[i][2]};
      s += d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    }
    return s;
  }
  QHANDLE lastMask = 0;
};

TEST_F(KmeansOptionsTest, NoStringOrNoWordsIsTodaysCallAndABadWordRefusesIt) {
  const QHANDLE img = NewPatternMap(24, 16, 3);
  // The baseline: no options variable at all. Every harmless variant below is held against its
  // calls, messages, mask, centroids and final generator state.
  const Outcome today = Call(img, 5, 3, nullptr, 0);
  ASSERT_TRUE(today.exported && today.result);
  ASSERT_FALSE(today.logs.empty());

  // Not a string (an integer, a map), or a string without a word: the same
  // call, after a look at the variable's type (and, for a string, its text).
  const QHANDLE number = host.CreateVar(QT_INT);
  struct Same {
    const char* what;
    QHANDLE handle;
    const char* text;
    std::vector<std::string> looks;
  } same[] = {
      {"an integer", number, nullptr, {"var.GetTypeID(OPT,)"}},
      {"a map", NewMap(3, 3), nullptr, {"var.GetTypeID(OPT,)"}},
      {"an empty string", 0, "", {"var.GetTypeID(OPT,)", "str.GetText(OPT,)"}},
      {"blanks and semicolons", 0, " ;\t; ", {"var.GetTypeID(OPT,)", "str.GetText(OPT,)"}},
  };
  for (const Same& c : same) {
    SCOPED_TRACE(c.what);
    const Outcome o = Call(img, 5, 3, c.text, c.handle);
    std::vector<std::string> looks, rest;
    // Calls whose first argument is the options variable go to looks, all others to rest. Since
    // rest must equal the baseline call for call, an ignored variable may cost the expected looks
    // and nothing more.
    for (const std::string& call : o.calls) (call.find("(OPT,") != std::string::npos ? looks : rest).push_back(call);
    EXPECT_EQ(looks, c.looks);
    EXPECT_EQ(rest, today.calls);
    EXPECT_EQ(o.reports, today.reports);
    EXPECT_EQ(o.logs, today.logs);
    EXPECT_EQ(o.mask, today.mask);
    EXPECT_TRUE(SameCentroids(o.centroids, today.centroids));
    EXPECT_EQ(o.stateAfter, today.stateAfter);
    EXPECT_TRUE(o.exported && o.result);
  }

  // A word that cannot be taken: refused before any map is touched.
  const std::pair<const char*, const char*> refused[] = {
      {"bogus=1", "bogus"},         {"seed", "seed"},           {"seed=0", "seed"},
      {"seed=4294967296", "seed"},  {"init=fast", "init"},      {"space=hsv", "space"},
      {"sample=0", "sample"},       {"sample=1.5", "sample"},   {"nodata=1,2", "nodata"},
      {"nodata=300,0,0", "nodata"}, {"tol=-0.5", "tol"},        {"tol=1e40", "tol"},
      {"=3", ""},                   {"seed=1 seed=2", "seed"},  {"init=kmeans++;space=lab;tol=x", "tol"},
  };
  // Some cases sit just past a limit: 4294967296 is one more than a 32-bit unsigned value can
  // hold, and 1e40 exceeds the largest float. In the last case two good words come first, and the
  // third still refuses the whole string.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.first);
    const Outcome o = Call(img, 5, 3, c.first);
    EXPECT_EQ(o.exported, 0);
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.reports, std::vector<std::string>{kInvalid + std::string(c.second) + "'"});
    EXPECT_TRUE(o.logs.empty());
    // rfind with position 0 is a test for a prefix. Calls on the options variable and its string
    // are allowed here, but none on a map or a buffer.
    for (const std::string& call : o.calls) {
      EXPECT_NE(call.rfind("map.", 0), 0u) << call;
      EXPECT_NE(call.rfind("buffer.", 0), 0u) << call;
    }
    EXPECT_FALSE(o.maskAllocated);
    EXPECT_TRUE(o.centroids.empty());
    EXPECT_EQ(o.stateAfter, 1234u);
    EXPECT_FALSE(Busy(img));
  }
}

TEST_F(KmeansOptionsTest, ASeedGivesTheCallItsOwnGenerator) {
  const QHANDLE img = NewPatternMap(20, 14, 8);
  // The two calls differ only in the module's state, 1 and 999. Equal results with both states
  // unchanged show that the seed word neither reads nor moves that state.
  const Outcome a = Call(img, 6, 4, "seed=77", 0, 1);
  const Outcome b = Call(img, 6, 4, "seed=77", 0, 999);
  ASSERT_TRUE(a.result && b.result);
  EXPECT_EQ(a.stateAfter, 1u);  // the module's generator is left alone
  EXPECT_EQ(b.stateAfter, 999u);
  EXPECT_EQ(a.mask, b.mask);
  EXPECT_TRUE(SameCentroids(a.centroids, b.centroids));
  EXPECT_EQ(a.logs, b.logs);
  // Another seed, another start; without a seed the module's generator moves on.
  EXPECT_FALSE(SameCentroids(Call(img, 6, 4, "seed=78").centroids, a.centroids));
  // No seed word here: 77 goes in as the module's own state. Matching the run with seed=77 shows
  // that the word starts its private generator in the same state, and that random is the default
  // start.
  const Outcome shared = Call(img, 6, 4, "init=random", 0, 77);
  EXPECT_NE(shared.stateAfter, 77u);
  EXPECT_TRUE(SameCentroids(shared.centroids, a.centroids));  // started where seed=77 starts
}

TEST_F(KmeansOptionsTest, KmeansPlusPlusEndsLowerThanTodaysSeeding) {
  // Eight tight groups in one corner of the cube.
  std::vector<Rgb> px;
  uint32_t s = 5;
  for (int i = 0; i < 8 * 40; ++i) {
    // The three bits of k choose the corner, one bit per channel. For k = 5 (binary 101) red and
    // blue start at 110 and green at 90; the noise then adds 0 to 3 to each channel.
    const int k = i % 8;
    // Unsigned arithmetic wraps modulo 2 to the 32nd, which makes this a fixed sequence: the 320
    // pixels are the same on every run and platform.
    s = s * 1664525u + 1013904223u;
    px.push_back(Rgb{static_cast<uint8_t>(90 + 20 * (k & 1) + ((s >> 24) & 3)),
                     static_cast<uint8_t>(90 + 20 * ((k >> 1) & 1) + ((s >> 16) & 3)),
                     static_cast<uint8_t>(90 + 20 * (k >> 2) + ((s >> 8) & 3))});
  }
  const QHANDLE img = PixelMap(32, 10, px);
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    // The plain run gets its seed as the module's state, the other as an option word, so both
    // start from the same number and differ in how they choose their first centroids.
    const Outcome today = Call(img, 8, 3, nullptr, 0, seed);
    const Outcome pp = Call(img, 8, 3, Fmt("init=kmeans++ seed=%u", seed).c_str());
    ASSERT_TRUE(today.result && pp.result);
    EXPECT_LT(Sse(px, pp), Sse(px, today));
    // The limit is 2880. Noise from 0 to 3 has a variance of at most 2.25 per channel, so eight
    // separate groups stay within 320 * 3 * 2.25 = 2160. Two groups sharing one centroid would put
    // 80 pixels at least 8.5 away in some channel, over 5700 by themselves.
    EXPECT_LT(Sse(px, pp), 320 * 3 * 3.0);  // one group per centroid
  }
}

TEST_F(KmeansOptionsTest, ANoDataBorderChangesNoCentroid) {
  // The inner map, and the same pixels inside a border of the no-data colour.
  const int32_t w = 18, h = 11, b = 3;
  const QHANDLE inner = NewPatternMap(w, h, 21);
  const std::vector<Rgb> in = PixelsOf(inner);
  std::vector<Rgb> framed;
  for (int32_t y = 0; y < h + 2 * b; ++y) {
    for (int32_t x = 0; x < w + 2 * b; ++x) {
      const bool border = x < b || y < b || x >= w + b || y >= h + b;
      // Subtracting the border width leads back to the inner map: outer pixel (3, 3) is inner
      // index 0. The conditional matters, as border pixels would give indices outside the inner
      // map.
      framed.push_back(border ? Rgb{0, 0, 1} : in[static_cast<size_t>((y - b) * w + (x - b))]);
    }
  }
  // The comparison depends on this: an inner pixel of the no-data colour would be dropped from the
  // bordered run but counted in the plain one.
  for (const Rgb& p : in) ASSERT_NE(p, (Rgb{0, 0, 1}));
  const QHANDLE outer = PixelMap(w + 2 * b, h + 2 * b, framed);
  for (const char* init : {"random", "kmeans++"}) {
    SCOPED_TRACE(init);
    const Outcome plain = Call(inner, 7, 4, Fmt("seed=5 init=%s", init).c_str());
    // Same seed on both maps, so equal centroids also mean that the border does not shift which
    // pixels the start picks. Equal logs extend this to what each pass reports.
    const Outcome bordered = Call(outer, 7, 4, Fmt("seed=5 init=%s nodata=0,0,1", init).c_str());
    const QHANDLE outerMask = lastMask;
    ASSERT_TRUE(plain.result && bordered.result);
    EXPECT_TRUE(SameCentroids(bordered.centroids, plain.centroids));
    EXPECT_EQ(bordered.logs, plain.logs);
    for (int32_t y = 0; y < h + 2 * b; ++y) {
      for (int32_t x = 0; x < w + 2 * b; ++x) {
        const bool border = x < b || y < b || x >= w + b || y >= h + b;
        const uint16_t got = bordered.mask[static_cast<size_t>(y * (w + 2 * b) + x)];
        EXPECT_EQ(got, border ? 65535 : plain.mask[static_cast<size_t>((y - b) * w + (x - b))]) << x << "," << y;
      }
    }

    // Centroid integration leaves the border out of every count and paints it black.
    const QHANDLE means = host.CreateVar(QT_BUFFER), counts = host.CreateVar(QT_BUFFER), out = NewMap(0, 0);
    host.ClearMessages();
    // The mask from the bordered run is used as it stands, with 65535 on the border, far above the
    // 7 centroids asked for. The call has to accept that value as no data for the counts below to
    // come out.
    ASSERT_TRUE(IntegrateCentroidsRGB(outer, outerMask, out, means, counts, 7));
    EXPECT_TRUE(Reports().empty());
    const std::vector<int64_t> n = CountsOf(counts);
    std::vector<int64_t> expected(7, 0);
    // The expected counts come from the run without a border and add up to 18 * 11 = 198, so a
    // border pixel counted anywhere would break the equality.
    for (uint16_t k : plain.mask) ++expected[k];
    EXPECT_EQ(n, expected);
    const std::vector<Rgb> painted = PixelsOf(out);
    for (size_t i = 0; i < painted.size(); ++i) {
      if (bordered.mask[i] == 65535) {
        EXPECT_EQ(painted[i], (Rgb{0, 0, 0})) << i;
      }
    }
  }
}

TEST_F(KmeansOptionsTest, IntegrationTakes65535AsNoDataOnlyBelow65535Centroids) {
  const QHANDLE img = PixelMap(2, 1, {Rgb{10, 20, 30}, Rgb{40, 50, 60}});
  const QHANDLE mask = MaskMap(2, 1, {65535, 1});
  // 65536 centroids: 65535 is the last cluster.
  QHANDLE means = host.CreateVar(QT_BUFFER), counts = host.CreateVar(QT_BUFFER);
  // With 65536 centroids the labels run from 0 to 65535 and use up the whole 16-bit range, which
  // leaves no value free to mean no data.
  ASSERT_TRUE(IntegrateCentroidsRGB(img, mask, 0, means, counts, 65536));
  EXPECT_EQ(CountsOf(counts)[65535], 1);
  // 65535 centroids: 65535 is the count itself, an invalid mask value.
  host.ClearMessages();
  EXPECT_FALSE(IntegrateCentroidsRGB(img, mask, 0, host.CreateVar(QT_BUFFER), host.CreateVar(QT_BUFFER), 65535));
  EXPECT_EQ(Reports(), std::vector<std::string>{"Vantrel::IntegrateCentroidsRGB error:\r\n - invalid mask value"});
  // 65534 centroids: no data; 2: no data; a value between K and 65535 stays invalid.
  for (int32_t K : {65534, 2}) {
    means = host.CreateVar(QT_BUFFER);
    counts = host.CreateVar(QT_BUFFER);
    const QHANDLE out = NewMap(0, 0);
    host.ClearMessages();
    ASSERT_TRUE(IntegrateCentroidsRGB(img, mask, out, means, counts, K)) << K;
    // The no-data pixel must not slip into cluster 0. Cluster 1 holds one pixel, so its mean is
    // that pixel's own colour, and the painted map below shows it unchanged next to black.
    const std::vector<int64_t> n = CountsOf(counts);
    EXPECT_EQ(n[1], 1);
    EXPECT_EQ(n[0], 0);
    EXPECT_EQ(PixelsOf(out), (std::vector<Rgb>{Rgb{0, 0, 0}, Rgb{40, 50, 60}}));
  }
  // 65534 is neither a cluster when K is 2 nor the no-data value, so it fails although 65535 in
  // the same place passes.
  const QHANDLE bad = MaskMap(2, 1, {65534, 1});
  host.ClearMessages();
  EXPECT_FALSE(IntegrateCentroidsRGB(img, bad, 0, host.CreateVar(QT_BUFFER), host.CreateVar(QT_BUFFER), 2));
  EXPECT_EQ(Reports(), std::vector<std::string>{"Vantrel::IntegrateCentroidsRGB error:\r\n - invalid mask value"});
}

TEST_F(KmeansOptionsTest, ASampleOfOneRepeatTrainsAsTheWholeMap) {
  // Four rows of the same 15 pixels: every fourth pixel (the sample of 15)
  // meets each of the 15 once.
  const QHANDLE row = NewPatternMap(15, 1, 4);
  std::vector<Rgb> px;
  for (int r = 0; r < 4; ++r) {
    for (const Rgb& p : PixelsOf(row)) px.push_back(p);
  }
  // The map has 60 pixels, so a sample of 15 steps by 4, and 0.25 of the map is the same 15. As 4
  // and 15 share no factor, the steps fall on columns 0, 4, 8, 12, 1, 5 and so on without a
  // repeat. The whole map holds each pixel four times, which leaves every mean the same.
  const QHANDLE img = PixelMap(15, 4, px);
  for (const char* init : {"random", "kmeans++"}) {
    SCOPED_TRACE(init);
    const Outcome full = Call(img, 4, 5, Fmt("seed=3 init=%s", init).c_str());
    for (const char* sample : {"sample=15", "sample=0.25"}) {
      const Outcome part = Call(img, 4, 5, Fmt("seed=3 init=%s %s", init, sample).c_str());
      ASSERT_TRUE(full.result && part.result);
      EXPECT_TRUE(SameCentroids(part.centroids, full.centroids)) << sample;
      EXPECT_EQ(part.mask, full.mask) << sample;  // every pixel labelled
    }
  }
  // A sample that does not meet every colour trains on what it meets.
  const Outcome third = Call(img, 4, 5, "seed=3 sample=7");
  EXPECT_TRUE(third.result);
  EXPECT_FALSE(SameCentroids(third.centroids, Call(img, 4, 5, "seed=3").centroids));
}

TEST_F(KmeansOptionsTest, AToleranceStopsEarlyAndTheLogSaysWhen) {
  const QHANDLE img = NewPatternMap(30, 20, 6);
  const Outcome o = Call(img, 4, 40, "seed=2 tol=0");
  ASSERT_TRUE(o.result);
  int32_t headings = 0;
  // One heading is logged per pass, so their number is the number of passes made. It has to be
  // below the 40 allowed, or the run would not show an early stop.
  for (const std::string& l : o.logs) headings += l.find("Clustering iteration") != std::string::npos ? 1 : 0;
  ASSERT_LT(headings, 40);
  EXPECT_EQ(o.logs.back(), Fmt("\r\n\r\nClustering converged at pass %d/40", headings));
  EXPECT_EQ(o.logs[o.logs.size() - 2].rfind("k3(", 0), 0u);  // the last pass's moves come first
  // The same passes without a tolerance end in the same place.
  const Outcome fixed = Call(img, 4, headings, "seed=2");
  EXPECT_TRUE(SameCentroids(fixed.centroids, o.centroids));
  EXPECT_EQ(fixed.mask, o.mask);
}

TEST_F(KmeansOptionsTest, InLabTheCentroidsAreTheClustersRgbMeans) {
  const QHANDLE img = NewPatternMap(26, 19, 12);
  const std::vector<Rgb> px = PixelsOf(img);
  // Run until no pixel changes: the mask then holds the clusters whose means
  // the centroids are.
  const Outcome lab = Call(img, 5, 60, "seed=4 init=kmeans++ space=lab tol=0");
  const Outcome rgb = Call(img, 5, 60, "seed=4 init=kmeans++ tol=0");
  ASSERT_TRUE(lab.result && rgb.result);
  ASSERT_NE(lab.logs.back().find("converged"), std::string::npos);
  // Guards against an ignored space word: if the run had measured its distances in RGB, the two
  // masks would be equal and the check of the means below would still pass.
  EXPECT_NE(lab.mask, rgb.mask);
  for (int32_t k = 0; k < 5; ++k) {
    int64_t sum[3] = {0, 0, 0}, n = 0;
    for (size_t i = 0; i < px.size(); ++i) {
      if (lab.mask[i] != k) continue;
      for (int c = 0; c < 3; ++c) sum[c] += px[i][static_cast<size_t>(c)];
      ++n;
    }
    // Has to come before the reciprocal below, which divides by n.
    ASSERT_GT(n, 0) << k;
    // Multiplies by a reciprocal rounded to float instead of dividing by n. For some counts the
    // two differ in the last bit, so rewriting this as a division can change the value that is
    // compared.
    const float inv = static_cast<float>(1.0 / static_cast<double>(n));
    const QorRGBf mean = {static_cast<float>(sum[0]) * inv, static_cast<float>(sum[1]) * inv,
                          static_cast<float>(sum[2]) * inv};
    EXPECT_TRUE(SameCentroids({lab.centroids[static_cast<size_t>(k)]}, {mean})) << k;
  }
}

TEST_F(KmeansOptionsTest, OptionRunsOnEveryPixelPathAgree) {
  const QHANDLE block = NewPatternMap(21, 13, 30);
  const std::vector<Rgb> px = PixelsOf(block);
  // The same pixels are reached in three ways: a plain map, a mosaic, and a map for which the host
  // refuses direct access. The options must give the same centroids, mask and logs on each.
  const QHANDLE mosaic = PixelMap(21, 13, px, 8);
  const QHANDLE refused = PixelMap(21, 13, px);
  host.RefuseDirect(refused, true);
  const char* text = "seed=6 init=kmeans++ nodata=0,0,0 tol=0.01";
  const Outcome a = Call(block, 5, 6, text);
  for (QHANDLE m : {mosaic, refused}) {
    const Outcome b = Call(m, 5, 6, text);
    ASSERT_TRUE(a.result && b.result);
    EXPECT_TRUE(SameCentroids(b.centroids, a.centroids));
    EXPECT_EQ(b.mask, a.mask);
    EXPECT_EQ(b.logs, a.logs);
  }
  // A cancel: reported, the maps released, false.
  host.CancelProgressAt(21 * 13 + 10);
  const Outcome c = Call(block, 5, 6, text);
  // Zero switches the cancel off again, so it cannot hit a later call.
  host.CancelProgressAt(0);
  EXPECT_TRUE(c.exported);
  EXPECT_FALSE(c.result);
  EXPECT_EQ(c.reports, std::vector<std::string>{"Vantrel::KmeansRGB error:\r\n - aborted by user"});
  EXPECT_FALSE(Busy(block));
  // The two messages take different routes: the inner function's error is reported, while the
  // export's note that the inner call failed ends the log.
  EXPECT_EQ(c.logs.back(), "Vantrel::qorKmeansRGB error:\r\n - call to KmeansRGB failed");
}

}  // namespace

namespace {

TEST_F(KmeansOptionsTest, OptionsThatCannotBeReadFailTheRead) {
  const QHANDLE img = NewPatternMap(8, 8, 1);
  const std::string cannot = "Vantrel::qorKmeansRGB error:\r\n  - cannot get hOptions arg";
  // The variable is a proper string here, but reading its text fails. That must not be taken for
  // an empty string, which would run the call without the options the caller asked for.
  host.FailFunction("str.GetText");
  Outcome o = Call(img, 3, 2, "seed=1");
  host.ClearFaults();
  EXPECT_EQ(o.exported, 0);
  EXPECT_EQ(o.reports, std::vector<std::string>{cannot});
  EXPECT_FALSE(o.maskAllocated);

  // A handle that names no variable was never options: today's call.
  const Outcome today = Call(img, 3, 2, nullptr, 0);
  o = Call(img, 3, 2, nullptr, 0x5EED0000u);
  EXPECT_TRUE(o.exported && o.result);
  EXPECT_EQ(o.mask, today.mask);

  // A host that cannot tell a variable's type cannot say whether there are options.
  host.RemoveName("var.GetTypeID");
  qorUnloadAPI();
  ASSERT_TRUE(qorInitAPI(host.Lookup(), host.PluginID()));
  o = Call(img, 3, 2, "seed=1");
  EXPECT_EQ(o.exported, 0);
  // Order matters: first the missing host function, then the argument that could not be read
  // because of it.
  EXPECT_EQ(o.reports, (std::vector<std::string>{"qvar_GetTypeID error - function not found", cannot}));
  EXPECT_FALSE(o.maskAllocated);
  // Without options it needs to tell nothing.
  o = Call(img, 3, 2, nullptr, 0);
  EXPECT_TRUE(o.exported && o.result);
  EXPECT_TRUE(o.reports.empty());
}

}  // namespace

namespace {

const char* const kGivenLog = "\r\n\r\nCentroids given: no passes, every pixel labelled with its nearest centroid";

// Looks for a whole line, not a part of one, anywhere in the log. The text passed in must include
// the leading line breaks.
bool Logged(const std::vector<std::string>& logs, const std::string& line) {
  for (const std::string& l : logs) {
    if (l == line) return true;
  }
  return false;
}

TEST_F(KmeansOptionsTest, TrainedCentroidsGivenBackLabelEveryPixelAsTheRunDid) {
  const QHANDLE block = NewPatternMap(37, 23, 12);
  const std::vector<Rgb> px = PixelsOf(block);
  const QHANDLE mosaic = PixelMap(37, 23, px, 8);
  const QHANDLE refused = PixelMap(37, 23, px);
  host.RefuseDirect(refused, true);
  // The trained run's options, and what its labelling depends on.
  const std::pair<const char*, const char*> runs[] = {
      {"seed=4 init=kmeans++", ""},
      {"seed=9 nodata=0,0,0 sample=0.5", " nodata=0,0,0"},
      {"seed=2 tol=0 nodata=255,255,255", " nodata=255,255,255"},
  };
  // Training is repeated at each forced level, so a labelling is compared with a run made at its
  // own level.
  for (vantrel::SimdLevel level : {vantrel::SimdLevel::kScalar, vantrel::SimdLevel::kSse2, vantrel::SimdLevel::kAvx2,
                                  vantrel::SimdLevel::kAvx512}) {
    vantrel::ForceSimdLevel(level);
    for (const auto& run : runs) {
      SCOPED_TRACE(std::string(vantrel::SimdLevelName(level)) + " " + run.first);
      const Outcome trained = Call(block, 6, 5, run.first);
      ASSERT_TRUE(trained.result);
      for (QHANDLE img : {block, mosaic, refused}) {
        const QHANDLE buf = host.CreateVar(QT_BUFFER);
        SetCentroids(buf, trained.centroids);
        // Adds just the trained run's nodata word, since that decides which pixels get a label.
        // Seed, sample and tolerance shape the training and have no part in labelling.
        const std::string text = std::string("init=given train=no") + run.second;
        const Outcome o = Call(img, 6, 5, text.c_str(), 0, 1234, buf);
        ASSERT_TRUE(o.exported && o.result);
        // Five passes need not reach convergence, so this relies on a run labelling its map with
        // its final centroids, not with those its last pass started from.
        EXPECT_EQ(o.mask, trained.mask);
        EXPECT_TRUE(SameCentroids(o.centroids, trained.centroids));  // the buffer as it was
        EXPECT_TRUE(Logged(o.logs, kGivenLog));
        // nIterations is still 5 here, yet no pass may begin: train=no overrides the count.
        EXPECT_FALSE(Logged(o.logs, "\r\n\r\nClustering iteration 1/5"));
        EXPECT_EQ(o.stateAfter, 1234u);
      }
    }
  }
  // The forced level outlives the calls above, so it is given back for the tests that follow.
  vantrel::ResetSimdLevel();
}

TEST_F(KmeansOptionsTest, InLabGivenCentroidsLabelByTheirCielab) {
  // A trained run in CIELAB labels by its clusters' Lab means; the buffer
  // holds their RGB means, which given back count through their own Lab.
  const QHANDLE img = NewPatternMap(19, 11, 6);
  const std::vector<Rgb> px = PixelsOf(img);
  // Some channels are fractions, as trained means are. They go through RgbToLab, which takes
  // floats, while the pixels go through the converter for whole values.
  const std::vector<QorRGBf> given = {{250.0f, 10.5f, 3.0f}, {20.0f, 200.25f, 40.0f}, {90.0f, 90.0f, 90.0f},
                                      {12.0f, 30.0f, 220.0f}};
  const QHANDLE buf = host.CreateVar(QT_BUFFER);
  SetCentroids(buf, given);
  const Outcome o = Call(img, 4, 3, "init=given train=no space=lab", 0, 1234, buf);
  ASSERT_TRUE(o.result);
  const vantrel::LabConverter lab;
  std::vector<uint16_t> want;
  for (const Rgb& p : px) {
    const vantrel::LabColour q = lab(p[0], p[1], p[2]);
    uint16_t best = 0;
    float bestD = 0.0f;
    for (uint16_t k = 0; k < 4; ++k) {
      const vantrel::LabColour c = vantrel::RgbToLab(given[k].r, given[k].g, given[k].b);
      const float d0 = c.L - q.L, d1 = c.a - q.a, d2 = c.b - q.b;
      float d = d0 * d0 + d1 * d1;
      d = d + d2 * d2;
      // The strict comparison keeps the first of two equally near centroids, so a tie goes to the
      // lower index. The k == 0 case sets the first distance, which makes the initial value of
      // bestD irrelevant.
      if (k == 0 || d < bestD) {
        best = k;
        bestD = d;
      }
    }
    want.push_back(best);
  }
  EXPECT_EQ(o.mask, want);
  EXPECT_TRUE(SameCentroids(o.centroids, given));
}

TEST_F(KmeansOptionsTest, GivenCentroidsAreWhereThePassesGoOn) {
  // Passes 4 to 7 of a run from its centroids after pass 3 are the run's.
  const QHANDLE img = NewPatternMap(30, 20, 5);
  const Outcome three = Call(img, 5, 3, "seed=8 init=kmeans++");
  const Outcome seven = Call(img, 5, 7, "seed=8 init=kmeans++");
  const QHANDLE buf = host.CreateVar(QT_BUFFER);
  SetCentroids(buf, three.centroids);
  // Three passes plus these four make seven. No seed is passed, because the passes continue from
  // the centroids alone; the log counts afresh, so the last heading is 4/4 and not 7/7.
  const Outcome onward = Call(img, 5, 4, "init=given", 0, 1234, buf);
  ASSERT_TRUE(three.result && seven.result && onward.result);
  EXPECT_TRUE(SameCentroids(onward.centroids, seven.centroids));
  EXPECT_EQ(onward.mask, seven.mask);
  EXPECT_TRUE(Logged(onward.logs, "\r\n\r\nCentroids given: the passes start from them"));
  EXPECT_TRUE(Logged(onward.logs, "\r\n\r\nClustering iteration 4/4"));
}

TEST_F(KmeansOptionsTest, ABufferThatHoldsNoCentroidsRefusesInitGiven) {
  const QHANDLE img = NewPatternMap(12, 9, 4);
  const std::string err = "Vantrel::qorKmeansRGB error:\r\n  - ";
  const std::string misfit = err + "init=given needs hCentroids to hold nClusters RGB float centroids";
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    int32_t items;
    int32_t type;
    int at;  // the centroid made not finite, -1 for none
    float value;
    std::string report;
  } cases[] = {
      {"no items", 0, QB_NONE, -1, 0.0f, misfit},
      {"one too few", 3, QB_RGBF, -1, 0.0f, misfit},
      {"one too many", 5, QB_RGBF, -1, 0.0f, misfit},
      {"integers", 4, QB_INT64, -1, 0.0f, misfit},
      {"a NaN", 4, QB_RGBF, 2, nan, err + "init=given: centroid 2 of hCentroids is not finite"},
      {"an infinity", 4, QB_RGBF, 0, -inf, err + "init=given: centroid 0 of hCentroids is not finite"},
  };
  for (const char* text : {"init=given", "init=given train=no"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(text) + ": " + c.what);
      const QHANDLE buf = host.CreateVar(QT_BUFFER);
      // The case without items leaves the variable as created, so it stands for a buffer that was
      // never set up.
      if (c.items > 0) {
        ASSERT_TRUE(host.InitBuffer(buf, c.items, c.type));
      }
      std::vector<uint8_t> before;
      if (c.type == QB_RGBF) {
        QorRGBf* p = static_cast<QorRGBf*>(host.BufferData(buf));
        for (int32_t i = 0; i < c.items; ++i) p[i] = QorRGBf{10.0f * i, 20.0f, 30.0f};
        // Spoils the green channel alone, so a check that looked at red only would miss it.
        if (c.at >= 0) p[c.at].g = c.value;
        // The content is kept as bytes because a NaN does not equal itself: comparing floats would
        // fail on an untouched buffer.
        before.assign(reinterpret_cast<uint8_t*>(p), reinterpret_cast<uint8_t*>(p + c.items));
      }
      const Outcome o = Call(img, 4, 3, text, 0, 1234, buf);
      EXPECT_EQ(o.exported, 0);
      EXPECT_FALSE(o.result);
      EXPECT_EQ(o.reports, std::vector<std::string>{c.report});
      EXPECT_TRUE(o.logs.empty());
      // Only map calls are ruled out here, unlike for a bad word: the buffer has to be looked at
      // to find out that it does not fit.
      for (const std::string& call : o.calls) EXPECT_NE(call.rfind("map.", 0), 0u) << call;
      EXPECT_FALSE(o.maskAllocated);
      EXPECT_EQ(host.BufferItems(buf), c.items);
      if (c.type == QB_RGBF) {
        const uint8_t* p = static_cast<const uint8_t*>(host.BufferData(buf));
        EXPECT_EQ(std::vector<uint8_t>(p, p + before.size()), before);
      }
    }
  }
}

TEST_F(KmeansOptionsTest, AMapAllOfTheNoDataColourIsRefused) {
  const QHANDLE img = UniformMap(9, 7, Rgb{10, 20, 30});
  const std::vector<QorRGBf> start = {{1.0f, 2.0f, 3.0f}, {4.0f, 5.0f, 6.0f}, {7.0f, 8.0f, 9.0f}};
  for (const char* text : {"nodata=10,20,30", "nodata=10,20,30 init=kmeans++ seed=3", "nodata=10,20,30 sample=5",
                           "nodata=10,20,30 init=given"}) {
    SCOPED_TRACE(text);
    const QHANDLE buf = host.CreateVar(QT_BUFFER);
    SetCentroids(buf, start);
    const Outcome o = Call(img, 3, 4, text, 0, 1234, buf);
    // The options themselves are valid, so the export goes ahead and the clustering refuses. That
    // is why the return value is true and the mask is already allocated, though still all zero.
    EXPECT_TRUE(o.exported);
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.reports, std::vector<std::string>{
                             "Vantrel::KmeansRGB error:\r\n - no pixel is left to cluster: every pixel has the no-data colour"});
    EXPECT_EQ(o.logs.back(), "Vantrel::qorKmeansRGB error:\r\n - call to KmeansRGB failed");
    // Holds for the starts that do not read the buffer too: centroids already in it survive a run
    // that is refused.
    EXPECT_TRUE(SameCentroids(o.centroids, start));
    EXPECT_EQ(o.mask, std::vector<uint16_t>(9 * 7, 0));  // no pixel written
    EXPECT_EQ(o.stateAfter, 1234u);
    EXPECT_FALSE(Busy(img));
  }
  // One pixel of another colour is enough to train on; labelling alone needs none.
  std::vector<Rgb> px(9 * 7, Rgb{10, 20, 30});
  // One trainable pixel out of 63 for three clusters: the run must still succeed with fewer pixels
  // than centroids.
  px[40] = Rgb{200, 0, 0};
  EXPECT_TRUE(Call(PixelMap(9, 7, px), 3, 4, "nodata=10,20,30").result);
  const QHANDLE buf = host.CreateVar(QT_BUFFER);
  SetCentroids(buf, start);
  const Outcome labelled = Call(img, 3, 4, "nodata=10,20,30 init=given train=no", 0, 1234, buf);
  EXPECT_TRUE(labelled.result);
  EXPECT_EQ(labelled.mask, std::vector<uint16_t>(9 * 7, 65535));
}

}  // namespace

namespace {

size_t ProgressCalls(const std::vector<std::string>& calls) {
  size_t n = 0;
  // The opening bracket is part of the prefix, so another progress function whose name merely
  // begins the same way is not counted.
  for (const std::string& c : calls) n += c.rfind("progbox.SetProgress(", 0) == 0 ? 1 : 0;
  return n;
}

TEST_F(KmeansOptionsTest, ACancelStopsTheWalksInPlaceWhereThePixelWalksStop) {
  // The in-place walks batch their progress reports; the host still sees
  // what it sees of the walks pixel by pixel: the reports up to the cancel,
  // the pixel in hand finished, nothing after.
  const int32_t W = 23, H = 17, N = W * H;
  const QHANDLE block = NewPatternMap(W, H, 9);
  const QHANDLE refused = PixelMap(W, H, PixelsOf(block));
  host.RefuseDirect(refused, true);
  for (const char* text : {"seed=3 init=kmeans++ nodata=0,0,0", "init=given train=no"}) {
    SCOPED_TRACE(text);
    const QHANDLE buf = host.CreateVar(QT_BUFFER);
    SetCentroids(buf, {{10.0f, 20.0f, 30.0f}, {200.0f, 100.0f, 0.0f}, {0.0f, 255.0f, 90.0f}, {128.0f, 128.0f, 128.0f},
                       {250.0f, 250.0f, 250.0f}});
    const Outcome whole = Call(block, 5, 4, text, 0, 1234, buf);
    ASSERT_TRUE(whole.result);
    // P counts the reports of an undisturbed run. The last N = 391 belong to the final labelling,
    // which makes P - N the end of the work before it.
    const int64_t P = static_cast<int64_t>(ProgressCalls(whole.calls));
    // The points cover the first report, both sides of the first N, the middle of the training,
    // both sides of the step to labelling, and the very last report. For labelling alone P - N is
    // 0, so that point and N + 1 are skipped below.
    for (int64_t at : {int64_t{1}, int64_t{100}, int64_t{N}, int64_t{N + 1}, (P - N) / 2 + 7, P - N, P - N + 1,
                       P - N + 200, P}) {
      if (at < 1 || at > P) continue;  // labelling alone has N reports
      SCOPED_TRACE(at);
      host.CancelProgressAt(at);
      const Outcome a = Call(block, 5, 4, text, 0, 1234, buf);
      host.CancelProgressAt(at);
      const Outcome b = Call(refused, 5, 4, text, 0, 1234, buf);
      host.CancelProgressAt(0);
      EXPECT_FALSE(a.result);
      EXPECT_EQ(a.reports, std::vector<std::string>{"Vantrel::KmeansRGB error:\r\n - aborted by user"});
      ASSERT_FALSE(b.reports.empty());
      EXPECT_EQ(b.reports.back(), a.reports.back());  // after the refused direct interface's warning
      // Both masks are only partly written, so equality means that the two walks stopped at the
      // same pixel.
      EXPECT_EQ(a.mask, b.mask);
      // Exactly as many reports as the cancel point: batching must neither drop reports before the
      // cancel nor send any after it.
      EXPECT_EQ(ProgressCalls(a.calls), static_cast<size_t>(at));
      EXPECT_EQ(ProgressCalls(b.calls), static_cast<size_t>(at));
    }
  }
}

}  // namespace
