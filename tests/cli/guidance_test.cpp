// What qorvane tells a user: help texts, the hint after a failed call, the
// dialog that asks again, and what -v and --log show.
#include "tests/cli/cli_fixture.h"

namespace cli_test {
namespace {

// The last line of a text.
std::string LastLine(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  const size_t nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST_F(Cli, HelpIsTheUsageAndHelpFunctionShowsPrototypeLimitsAndAnExample) {
  const Result usage = Run({"--help"});
  const Result help = Run({"help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(help.out, usage.out);
  EXPECT_NE(help.out.find("help [FUNCTION"), std::string::npos);

  const Result k = Run({"help", "calc.Vantrel.KmeansRGB"});
  EXPECT_EQ(k.status, 0) << k.err;
  EXPECT_EQ(k.err, "");
  // The prototype as the module registered it, first.
  EXPECT_EQ(k.out.rfind("bool calc.Vantrel.KmeansRGB(handle hMap, handle hMask, int nClusters, int nIterations, "
                        "handle hCentroids, flags Flags, handle hOptions)\n",
                        0),
            0u)
      << k.out;
  EXPECT_NE(k.out.find("  nClusters    int     must be 2 to 65535\n"), std::string::npos) << k.out;
  EXPECT_NE(k.out.find("  nIterations  int     must be 2 to 2147483647\n"), std::string::npos) << k.out;
  EXPECT_NE(k.out.find("  hMap         handle  --in hMap=FILE"), std::string::npos) << k.out;
  EXPECT_NE(k.out.find("Example:\n  qorvane call calc.Vantrel.KmeansRGB --in hMap="), std::string::npos) << k.out;

  const Result e = Run({"help", "calc.RGB.SmoothEx"});
  EXPECT_EQ(e.status, 0);
  EXPECT_NE(e.out.find("  FilterMode     int     must be 0 (box), 1 (circular), 2 (conical) or 3 (Gaussian)\n"),
            std::string::npos)
      << e.out;

  // The menu command by its menu text and by its registered name alike.
  const Result m = Run({"help", "Cluster image"});
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(Run({"help", "UI.Vantrel.ClusterImage_UI"}).out, m.out);
  EXPECT_NE(m.out.find("  nClustersMax    must be 2 to 65535\n"), std::string::npos) << m.out;
  EXPECT_NE(m.out.find("qorvane menu \"Cluster image\" --file "), std::string::npos) << m.out;

  const Result none = Run({"help", "calc.RGB.Blur"});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("no function or menu command 'calc.RGB.Blur'"), std::string::npos) << none.err;
  EXPECT_EQ(none.out, "");
}

TEST_F(Cli, HelpExamplesRunAsPrinted) {
  MakeImage("image.png");
  // Each example of help, run in the order of the list (the mask and the
  // centroids of k-means feed the integration).
  for (const std::string f : {"calc.Vantrel.KmeansRGB", "calc.Vantrel.IntegrateCentroidsRGB", "calc.RGB.SmoothEx",
                              "calc.RGB.SmoothRadial", "calc.RGB.SmoothConical", "calc.RGB.SmoothGaussian",
                              "calc.RGB.ConvertToHSI", "Cluster image"}) {
    SCOPED_TRACE(f);
    const Result h = Run({"help", f});
    const size_t at = h.out.find("Example:\n  qorvane ");
    ASSERT_NE(at, std::string::npos) << h.out;
    std::string example = h.out.substr(at + std::string("Example:\n  qorvane ").size());
    // Continuation lines joined, then split as a shell would (quotes kept simple).
    std::string joined;
    for (size_t i = 0; i < example.size(); ++i) {
      if (example[i] == '\\' && i + 1 < example.size() && example[i + 1] == '\n') {
        ++i;
        continue;
      }
      if (example[i] == '\n') break;
      joined += example[i];
    }
    std::vector<std::string> args;
    std::string word;
    bool quoted = false, any = false;
    for (char c : joined) {
      if (c == '"') {
        quoted = !quoted;
        any = true;
      } else if (c == ' ' && !quoted) {
        if (any || !word.empty()) args.push_back(word);
        word.clear();
        any = false;
      } else {
        word += c;
      }
    }
    if (!word.empty()) args.push_back(word);
    const Result r = Run(args);
    EXPECT_EQ(r.status, 0) << joined << "\n" << r.err;
  }
}

TEST_F(Cli, AFailedCallEndsWithTheArgumentAndWhatItAccepts) {
  MakeImage("lake.png");
  const std::vector<std::string> kmeans = {"call", "calc.Vantrel.KmeansRGB", "--in", "hMap=lake.png", "--out",
                                           "hMask=mask.png", "--out", "hCentroids=c.csv"};
  const std::vector<std::string> smooth = {"--in", "hInputMapRGB=lake.png", "--out", "hOutputMapRGB=out.png"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  struct Case {
    std::vector<std::string> args;
    std::string module;  // the module's own text, kept
    std::string hint;    // qorvane's last line
  };
  const std::vector<Case> cases = {
      {with(kmeans, {"nClusters=1", "nIterations=3"}), "invalid nClustersMax value",
       "qorvane: nClusters must be 2 to 65535 for calc.Vantrel.KmeansRGB"},
      {with(kmeans, {"nClusters=70000", "nIterations=3"}), "invalid number of clusters",
       "qorvane: nClusters must be 2 to 65535 for calc.Vantrel.KmeansRGB"},
      {with(kmeans, {"nClusters=4", "nIterations=1"}), "invalid nMaxIterations value",
       "qorvane: nIterations must be 2 to 2147483647 for calc.Vantrel.KmeansRGB"},
      {{"call", "calc.Vantrel.KmeansRGB", "--in", "hMap=lake.png", "--out", "hCentroids=c.csv", "nClusters=4",
        "nIterations=3"},
       "invalid hMask arg", "qorvane: hMask needs --out hMask=FILE"},
      {{"call", "calc.RGB.SmoothGaussian", "--in", "hInputMapRGB=lake.png", "HalfWidthAtHalfMax=2"},
       "cannot attach output map", "qorvane: hOutputMapRGB needs --out hOutputMapRGB=FILE"},
      {with({"call", "calc.RGB.SmoothGaussian"}, smooth), "invalid size param",
       "qorvane: HalfWidthAtHalfMax must be above 0 for calc.RGB.SmoothGaussian"},
      {with(with({"call", "calc.RGB.SmoothEx"}, smooth), {"FilterMode=0", "SizeParam=0.5"}),
       "invalid size param (box mode)",
       "qorvane: SizeParam must be at least 1 for modes 0 and 1, above 0 for modes 2 and 3 for calc.RGB.SmoothEx"},
      {with(with({"call", "calc.RGB.SmoothEx"}, smooth), {"FilterMode=7", "SizeParam=2"}), "unsupported filter mode",
       "qorvane: FilterMode must be 0 (box), 1 (circular), 2 (conical) or 3 (Gaussian) for calc.RGB.SmoothEx"},
      {with(with({"call", "calc.RGB.SmoothRadial"}, smooth), {"Radius=0.5"}), "invalid size param (circular mode)",
       "qorvane: Radius must be at least 1 for calc.RGB.SmoothRadial"},
      {{"call", "calc.RGB.ConvertToHSI", "--out", "hOutputMapHSI=hsi.png"}, "",
       "qorvane: hInputMapRGB needs --in hInputMapRGB=FILE"},
      {{"call", "calc.Vantrel.IntegrateCentroidsRGB", "--in", "hImage=lake.png", "--in", "hMask=mask.png",
        "--out", "hCentroidCntBuf=n.csv", "nCentroids=0"},
       "", "qorvane: nCentroids must be 1 to 65536 and above every cluster index in hMask for "
           "calc.Vantrel.IntegrateCentroidsRGB"},
  };
  // A mask of four clusters for the integration.
  ASSERT_EQ(Run(with(kmeans, {"nClusters=4", "nIterations=3"})).status, 0);
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += " " + a;
    SCOPED_TRACE(joined);
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    if (!c.module.empty()) {
      EXPECT_NE(r.err.find(c.module), std::string::npos) << r.err;
    }
    EXPECT_EQ(LastLine(r.err), c.hint) << r.err;
    EXPECT_EQ(Count(r.err, "qorvane: "), 2u) << r.err;  // "returned false" and the hint, no more
  }
  // The values at the edges of what the hints say are taken by the module.
  const std::vector<std::vector<std::string>> edges = {
      with(kmeans, {"nClusters=2", "nIterations=2"}),
      with(with({"call", "calc.RGB.SmoothEx"}, smooth), {"FilterMode=0", "SizeParam=1"}),
      with(with({"call", "calc.RGB.SmoothEx"}, smooth), {"FilterMode=3", "SizeParam=0.01"}),
      with(with({"call", "calc.RGB.SmoothRadial"}, smooth), {"Radius=1"}),
      with(with({"call", "calc.RGB.SmoothConical"}, smooth), {"HalfWidthAtHalfMax=0.01"}),
  };
  for (const std::vector<std::string>& args : edges) {
    std::string joined;
    for (const std::string& a : args) joined += " " + a;
    SCOPED_TRACE(joined);
    const Result r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  ASSERT_EQ(Run(with(kmeans, {"nClusters=4", "nIterations=3"})).status, 0);

  // A failure that no argument explains gets no hint: every value is within
  // its limits, the mask only holds an index the count does not cover.
  const Result r = Run({"call", "calc.Vantrel.IntegrateCentroidsRGB", "--in", "hImage=lake.png", "--in",
                        "hMask=mask.png", "--out", "hCentroidCntBuf=n.csv", "nCentroids=1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("invalid mask value"), std::string::npos) << r.err;
  EXPECT_EQ(LastLine(r.err), "qorvane: calc.Vantrel.IntegrateCentroidsRGB returned false; no output written");
}

TEST_F(Cli, AFailedMenuCommandNamesTheSettingAndItsRange) {
  const std::string image = MakeImage("lake.png");
  struct Case {
    std::vector<std::string> sets;
    std::string module, hint;
  };
  const std::vector<Case> cases = {
      {{"nClustersMax=1"}, "invalid cluster count", "qorvane: nClustersMax must be 2 to 65535 for \"Cluster image\""},
      {{"nClustersMax=65536"}, "invalid cluster count",
       "qorvane: nClustersMax must be 2 to 65535 for \"Cluster image\""},
      {{"nMaxIterations=0"}, "invalid iteration limit",
       "qorvane: nMaxIterations must be 1 to 2147483647 for \"Cluster image\""},
      // Both wrong: the module names the cluster count only, and so does the hint.
      {{"nClustersMax=-5", "nMaxIterations=0"}, "invalid cluster count",
       "qorvane: nClustersMax must be 2 to 65535 for \"Cluster image\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sets[0]);
    std::vector<std::string> args = {"menu", "Cluster image", "--file", image};
    for (const std::string& v : c.sets) args.insert(args.end(), {"--set", v});
    const Result r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.module), std::string::npos) << r.err;
    EXPECT_EQ(LastLine(r.err), c.hint) << r.err;
  }
  // A load that fails with good settings: no setting is blamed.
  const Result r = Run({"menu", "Cluster image", "--file", "missing.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(LastLine(r.err), "qorvane: \"Cluster image\" failed") << r.err;
}

#if !defined(_WIN32)
TEST_F(Cli, TheDialogAsksAgainForAValueOutsideItsRange) {
  MakeImage("lake.png");
  // The file, then nClustersMax typed as 1, -5 and 65536 before 6, and
  // nMaxIterations as 0 before 3.
  const Result r = RunOnTerminal({"--no-progress", "menu", "Cluster image"}, "lake.png\n1\n-5\n65536\n6\n0\n3\n",
                                 {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("nClustersMax must be 2 to 65535, not 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("nClustersMax must be 2 to 65535, not -5\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("nClustersMax must be 2 to 65535, not 65536\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("nMaxIterations must be 1 to 2147483647, not 0\n"), std::string::npos) << r.out;
  // The value shown after a refusal is still the default, not the refused one.
  EXPECT_EQ(Count(r.out, "nClustersMax [30]: "), 4u) << r.out;
  EXPECT_EQ(Count(r.out, "nMaxIterations [10]: "), 2u) << r.out;
  EXPECT_EQ(r.out.find("invalid cluster count"), std::string::npos) << r.out;
  // The run used what was accepted: 6 clusters at most, 3 passes.
  const std::string table = PlainLines(ReadText(dir / "lake_centroids.csv"));
  ASSERT_FALSE(table.empty());
  int last = -1;
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) last = std::atoi(line.c_str());
  EXPECT_GE(last, 0);
  EXPECT_LT(last, 6);
  // A value that is no number is asked again as before.
  const Result word = RunOnTerminal({"--no-progress", "menu", "Cluster image", "--file", "lake.png"}, "many\n4\n\n",
                                    {{"NO_COLOR", "1"}});
  EXPECT_EQ(word.status, 0) << word.out;
  EXPECT_NE(word.out.find("setting nClustersMax: 'many' is not a 32-bit integer"), std::string::npos) << word.out;
}
#endif

TEST_F(Cli, VerboseShowsALinePerPassAndTheLogKeepsEveryLine) {
  MakeImage("lake.png");
  const Result r = Run({"-v", "--log", "run.log", "call", "calc.Vantrel.KmeansRGB", "--in", "hMap=lake.png", "--out",
                        "hMask=mask.png", "--out", "hCentroids=c.csv", "nClusters=12", "nIterations=3"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Standard error: one line per pass, the per-cluster lines summed up.
  for (const char* pass : {"Clustering iteration 1/3: ", "Clustering iteration 2/3: ", "Clustering iteration 3/3: "}) {
    EXPECT_EQ(Count(r.err, pass), 1u) << r.err;
  }
  EXPECT_EQ(r.err.find("is moving by"), std::string::npos) << r.err;
  EXPECT_EQ(Count(r.err, "\n"), 3u) << r.err;
  EXPECT_NE(r.err.find(" clusters moved (the largest by "), std::string::npos) << r.err;
  // The log file: every line, 12 clusters a pass.
  const std::string log = ReadText(dir / "run.log");
  EXPECT_EQ(Count(log, "Clustering iteration "), 3u);
  EXPECT_EQ(Count(log, " is moving by ") + Count(log, "re-seeding") + Count(log, "qorClusterUI: moving cluster"),
            36u)
      << log;

  // What the log holds for the filters: nothing when they succeed, the
  // entry point's line when they fail.
  ASSERT_EQ(Run({"--log", "ok.log", "call", "calc.RGB.SmoothGaussian", "--in", "hInputMapRGB=lake.png", "--out",
                 "hOutputMapRGB=soft.png", "HalfWidthAtHalfMax=2"})
                .status,
            0);
  EXPECT_EQ(ReadText(dir / "ok.log"), "");
  ASSERT_EQ(Run({"--log", "bad.log", "call", "calc.RGB.SmoothGaussian", "--in", "hInputMapRGB=lake.png", "--out",
                 "hOutputMapRGB=soft.png"})
                .status,
            1);
  EXPECT_EQ(ReadText(dir / "bad.log"), "Vantrel::qorSmoothGaussianRGB error:\n - call to SmoothRGB failed\n");
}

}  // namespace
}  // namespace cli_test
