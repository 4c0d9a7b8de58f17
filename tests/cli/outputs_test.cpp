// What qorvane refuses before any work, and how it says so: outputs that
// are inputs or other outputs of the run, outputs that have no place, texts
// of the user's repeated in messages, and the options of k-means.
#include "tests/cli/cli_fixture.h"

namespace cli_test {
namespace {

// Every output of a run is checked against its inputs and its other
// outputs, by the file's identity where it exists, else by its path.
TEST_F(Cli, NoOutputIsAnInputOrAnotherOutputOfTheRun) {
  MakeImage("photo.png");
  MakeImage("b.png");
  std::error_code noLinks;
  fs::create_symlink("photo.png", dir / "link.png", noLinks);
  if (!noLinks) fs::create_hard_link(dir / "photo.png", dir / "hard.png", noLinks);
  std::ofstream(dir / "b_clustered.bmp") << "an older bitmap";
  const std::vector<std::string> settings = {"--set", "nClustersMax=4", "--set", "nMaxIterations=3"};
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"menu", "Cluster image", "--file", "photo.png", "--palette", "photo.png"},
       "--palette photo.png would write over photo.png, which this command reads"},
      {{"menu", "Cluster image", "--file", "photo.png", "--palette", "./photo.png"},
       "--palette ./photo.png would write over photo.png, which this command reads"},
      {{"menu", "Cluster image", "--file", "link.png", "--palette", "hard.png"},
       "--palette hard.png would write over link.png, which this command reads"},
      {{"menu", "Cluster image", "--file", "b.png", "--palette", "b_clustered.bmp"},
       "b_clustered.bmp (the bitmap of b.png) and --palette b_clustered.bmp name the same file"},
      {{"call", "calc.RGB.ConvertToHSI", "--in", "hInputMapRGB=photo.png", "--out", "hOutputMapHSI=hard.png"},
       "--out hOutputMapHSI=hard.png would write over --in hInputMapRGB=photo.png, which this command reads"},
      {{"call", "calc.Vantrel.IntegrateCentroidsRGB", "--in", "hImage=photo.png", "--in", "hMask=m.png", "--in",
        "hCentroidBuf=c.csv", "--out", "hCentroidBuf=./c.csv", "nCentroids=4"},
       "--out hCentroidBuf=./c.csv would write over --in hCentroidBuf=c.csv, which this command reads"},
  };
  std::ofstream(dir / "c.csv") << "R,G,B\n1,2,3\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    if (noLinks && c.message.find("hard.png") != std::string::npos) continue;  // no links here
    std::vector<std::string> args = c.args;
    if (args[0] == "menu") args.insert(args.end(), settings.begin(), settings.end());
    const std::vector<std::string> before = Files();
    const std::string photo = ReadText(dir / "photo.png");
    const Result r = Run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "qorvane: " + c.message + "\n");
    EXPECT_EQ(Files(), before);
    EXPECT_EQ(ReadText(dir / "photo.png"), photo);
    EXPECT_EQ(ReadText(dir / "b_clustered.bmp"), "an older bitmap");
  }
}

// A palette that cannot be written is refused before the bitmap and the
// table are; so is an output that names a folder.
TEST_F(Cli, OutputsWithoutAPlaceAreRefusedBeforeAnyWork) {
  MakeImage("photo.png");
  fs::create_directories(dir / "out");
  std::ofstream(dir / "plain") << "a file";
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"menu", "Cluster image", "--file", "photo.png", "--set", "nMaxIterations=2", "--palette", "nodir/p.png"},
       "qorvane: --palette nodir/p.png: the folder nodir does not exist\n"},
      {{"menu", "Cluster image", "--file", "photo.png", "--set", "nMaxIterations=2", "--palette", "plain/p.png"},
       "qorvane: --palette plain/p.png: plain is not a folder\n"},
      {{"menu", "Cluster image", "--file", "photo.png", "--set", "nMaxIterations=2", "--palette", "out"},
       "qorvane: --palette out: out is a folder: give a file name (out/NAME.png, say)\n"},
      {{"call", "calc.RGB.ConvertToHSI", "--in", "hInputMapRGB=photo.png", "--out", "hOutputMapHSI=out"},
       "qorvane: --out hOutputMapHSI=out: out is a folder: give a file name (out/NAME.png, say)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(Files(), (std::vector<std::string>{"out", "photo.png", "plain"}));
  }
}

#if !defined(_WIN32)
// A long or hostile text is repeated quoted, cut short and with its control
// characters shown, never whole. (Not through cmd.exe, which takes neither
// such lengths nor such characters.)
TEST_F(Cli, RejectedTextsAreEchoedShortAndHarmless) {
  MakeImage("photo.png");
  const std::string escape = "\x1b[2J\x1b]0;owned\x07";
  const std::string longText = escape + std::string(100000, 'x');
  const std::string shown = "\\x1b[2J\\x1b]0;owned\\x07xxx";
  const std::vector<std::vector<std::string>> cases = {
      {"-" + longText},
      {"--tile-size", longText, "list"},
      {"--memory-limit", longText, "list"},
      {"--scale", longText, "list"},
      {"call", longText},
      {"call", "calc.RGB.ConvertToHSI", longText + "=1"},
      {"call", "calc.RGB.ConvertToHSI", longText},
      {"call", "calc.RGB.SmoothGaussian", "HalfWidthAtHalfMax=" + longText},
      {"menu", longText},
      {"menu", "Cluster image", "--file", "photo.png", "--set", longText + "=3"},
      {"menu", "Cluster image", "--file", "photo.png", "--set", "nClustersMax=" + longText},
      {"call", "calc.RGB.ConvertToHSI", "--in", "hInputMapRGB=photo.png", "--out", "hOutputMapHSI=" + longText},
      {"call", "calc.RGB.ConvertToHSI", "--in", "hInputMapRGB=photo.png", "--out", "hOutputMapHSI=o." + longText},
      {"menu", "Cluster image", "--file", "photo.png", "--palette", longText + "/p.png"},
      {"call", "calc.Vantrel.KmeansRGB", "--in", "hMap=photo.png", "--in", "hOptions=" + longText},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back().substr(0, 20));
    const Result r = Run(args);
    EXPECT_EQ(r.status, 2) << r.err.substr(0, 400);
    EXPECT_NE(r.err.find(shown), std::string::npos) << r.err.substr(0, 400);
    EXPECT_NE(r.err.find("xxx..."), std::string::npos) << r.err.substr(0, 400);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    EXPECT_LT(r.err.size(), 600u) << r.err.substr(0, 400);
  }
  // Letters beyond ASCII are characters, cut whole.
  const Result r = Run({"menu", std::string(30, 'a') + std::string(40, '\xc3')});
  EXPECT_NE(r.err.find("\"" + std::string(30, 'a') + std::string("\\xc3", 4)), std::string::npos) << r.err;
  const std::string umlauts = [] {
    std::string s;
    for (int i = 0; i < 70; ++i) s += "\xc3\xa4";
    return s;
  }();
  const Result u = Run({"menu", umlauts});
  EXPECT_NE(u.err.find("\"" + umlauts.substr(0, 120) + "...\""), std::string::npos) << u.err;
  // The module's words repeat an option as it was given (to the ';' that
  // ends a word); its escapes are shown.
  const Result k = Run({"call", "calc.Vantrel.KmeansRGB", "--in", "hMap=photo.png", "--out", "hMask=m.png", "--out",
                        "hCentroids=c.csv", "nClusters=4", "nIterations=3", "hOptions=" + escape + "=1"});
  EXPECT_EQ(k.status, 1);
  EXPECT_NE(k.err.find("invalid option '\\x1b[2J\\x1b]0'"), std::string::npos) << k.err;
  EXPECT_EQ(k.err.find('\x1b'), std::string::npos);
}
#endif

// The module names the option it cannot take; qorvane adds what that key
// takes.
TEST_F(Cli, AnOptionTheModuleRefusesGetsWhatItsKeyTakes) {
  MakeImage("photo.png");
  const struct {
    const char* options;
    const char* key;
    const char* hint;
  } cases[] = {
      {"init=kmeans+", "init", "hOptions takes init=random, init=kmeans++ or init=given"},
      {"seed=0", "seed", "hOptions takes seed=N, a whole number from 1 to 4294967295"},
      {"sample=1.5", "sample", "hOptions takes sample=F, a fraction with a point in (0, 1], or sample=N, a pixel count"},
      {"tol=-1", "tol", "hOptions takes tol=X, a number of at least 0"},
      {"nodata=255,255", "nodata", "hOptions takes nodata=R,G,B, three whole numbers from 0 to 255"},
      {"space=hsv", "space", "hOptions takes space=rgb or space=lab"},
      {"init = kmeans++", "init",
       "hOptions takes init=random, init=kmeans++ or init=given (written without blanks around '=')"},
      {"seed=1;seed=2", "seed", "hOptions takes seed=N, a whole number from 1 to 4294967295 (each key at most once)"},
      {"speed=9", "speed",
       "hOptions has no key 'speed': it takes key=value words of seed, init, space, sample, nodata, tol, train (the "
       "README's K-means options), separated by blanks or semicolons"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const Result r = Run({"call", "calc.Vantrel.KmeansRGB", "--in", "hMap=photo.png", "--out", "hMask=m.png", "--out",
                          "hCentroids=c.csv", "nClusters=4", "nIterations=3", std::string("hOptions=") + c.options});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("Vantrel::qorKmeansRGB error:\n  - invalid option '") + c.key +
                         "'\nqorvane: calc.Vantrel.KmeansRGB failed; no output written\nqorvane: " + c.hint + "\n");
  }
  // hOptions is a text: a file name there is a text too, and --in is refused.
  Result r = Run({"call", "calc.Vantrel.KmeansRGB", "--in", "hMap=photo.png", "--out", "hMask=m.png", "--out",
                  "hCentroids=c.csv", "nClusters=4", "nIterations=3", "hOptions=photo.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("invalid option 'photo.png'"), std::string::npos) << r.err;
  r = Run({"call", "calc.Vantrel.KmeansRGB", "--in", "hMap=photo.png", "--in", "hOptions=photo.png"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "qorvane: --in hOptions=photo.png: hOptions is a text, not a file: give it as "
                   "hOptions=\"init=kmeans++ space=lab\", say\n");
}

// The host holds at most 2^21 - 1 tiles a map: an edge too small for the
// image is named with the least edge that would do, before the run where the
// size can be read from the header (PPM), else after the load.
TEST_F(Cli, ATileEdgeTooSmallForTheImageSaysWhatWouldDo) {
  MakeImage("wide.png", 1500, 1500);
  std::ofstream(dir / "wide.ppm", std::ios::binary) << "P6 1500 1500 255\n" << std::string(1500 * 1500 * 3, '\x40');
  const std::string why = "qorvane: --tile-size 1 cuts a map of 1500 x 1500 into 2250000 tiles, and the host holds at "
                          "most 2097151 a map: give an edge of at least 2\n";
  for (const char* image : {"wide.ppm", "wide.png"}) {
    SCOPED_TRACE(image);
    Result r = Run({"--tile-size", "1", "call", "calc.RGB.ConvertToHSI", "--in", std::string("hInputMapRGB=") + image,
                    "--out", "hOutputMapHSI=o.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
    r = Run({"--tile-size", "1", "menu", "Cluster image", image, "--set", "nMaxIterations=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
  }
  EXPECT_EQ(Files(), (std::vector<std::string>{"wide.png", "wide.ppm"}));
  const Result r = Run({"--tile-size", "2", "call", "calc.RGB.ConvertToHSI", "--in", "hInputMapRGB=wide.ppm", "--out",
                        "hOutputMapHSI=o.png"});
  EXPECT_EQ(r.status, 0) << r.err;
}

#if !defined(_WIN32)
// A run refused before it started (its bitmap would not fit a BMP file)
// asked for no setting: only the refusal.
TEST_F(Cli, ARefusedRunSaysOnlyWhy) {
  for (const char* name : {"huge.bmp", "huge2.bmp"}) {
    uint8_t head[54] = {'B', 'M'};
    auto put32 = [&](int at, uint32_t v) {
      for (int i = 0; i < 4; ++i) head[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put32(10, 54);
    put32(14, 40);
    put32(18, 1000000);
    put32(22, 1000000);
    head[26] = 1;
    head[28] = 24;
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(head), sizeof head);
    std::error_code ec;
    fs::resize_file(dir / name, 54 + uint64_t{3000000} * 1000000, ec);
    if (ec) GTEST_SKIP() << "no sparse files here";
  }
  const std::string refusal = "qorvane: a BMP file holds at most 4 GiB, and a map of 1000000 x 1000000 needs ";
  Result r = Run({"--memory-limit", "64M", "menu", "Cluster image", "--file", "huge.bmp", "--set", "nClustersMax=3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind(refusal, 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  r = Run({"--memory-limit", "64M", "menu", "Cluster image", "huge.bmp", "huge2.bmp", "--set", "nClustersMax=3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind(refusal, 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("not asked for"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("qorvane: 0 of 2 files done; failed: huge.bmp, huge2.bmp\n"), std::string::npos) << r.err;
}
#endif

// Nor is the log a file that says where an image lies, beside an output
// (which its save writes or removes) or an input (which its read takes);
// the file is left as it was.
TEST_F(Cli, TheLogIsNoWorldFileOrPrjBesideAnImageOfTheRun) {
  MakeImage("photo.png");
  const std::vector<std::string> call = {"call", "calc.RGB.ConvertToHSI", "--in", "hInputMapRGB=photo.png", "--out",
                                         "hOutputMapHSI=o.png"};
  const std::vector<std::string> menu = {"menu", "Cluster image", "--file", "photo.png", "--set", "nClustersMax=3"};
  const struct {
    const char* log;
    const std::vector<std::string>& args;
    std::string message;
  } cases[] = {
      {"o.pgw", call, "(o.pgw, the world file of o.png)"},
      {"o.prj", call, "(o.prj, the coordinate system file of o.png)"},
      {"photo.wld", call, "(photo.wld, the world file of photo.png)"},
      {"photo_clustered.bpw", menu, "(photo_clustered.bpw, the world file of photo_clustered.bmp)"},
      {"./photo_clustered.prj", menu, "(photo_clustered.prj, the coordinate system file of photo_clustered.bmp)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    std::ofstream(dir / c.log) << "kept";
    std::vector<std::string> args = {"--log", c.log};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = Run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "qorvane: --log " + std::string(c.log) + " names a file this command reads or writes " +
                         c.message + "\n");
    EXPECT_EQ(ReadText(dir / c.log), "kept");
    fs::remove(dir / c.log);
  }
}

}  // namespace
}  // namespace cli_test
