// qorvane run as a user runs it: the built executable, loading the built
// module, on image files made here.
#include "tests/cli/cli_fixture.h"

namespace cli_test {
namespace {

// The whole output is compared as one string, so a new function, a renamed argument, a changed
// type or another order in the module has to be matched here. The entry without an argument list
// is the one the menu command runs, and it cannot be started with call.
TEST_F(Cli, ListShowsTheFunctionsAndTheMenuCommand) {
  const Result r = Run({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Functions:\n"
            "  bool calc.Vantrel.KmeansRGB(handle hMap, handle hMask, int nClusters, int nIterations, "
            "handle hCentroids, flags Flags, handle hOptions)\n"
            "  bool calc.Vantrel.IntegrateCentroidsRGB(handle hImage, handle hMask, handle hOutputImage, "
            "handle hCentroidBuf, handle hCentroidCntBuf, int nCentroids, flags Flags)\n"
            "  bool calc.RGB.SmoothEx(handle hInputMapRGB, handle hOutputMapRGB, int FilterMode, float SizeParam, "
            "flags Flags)\n"
            "  bool calc.RGB.SmoothRadial(handle hInputMapRGB, handle hOutputMapRGB, float Radius, flags Flags)\n"
            "  bool calc.RGB.SmoothConical(handle hInputMapRGB, handle hOutputMapRGB, float HalfWidthAtHalfMax, "
            "flags Flags)\n"
            "  bool calc.RGB.SmoothGaussian(handle hInputMapRGB, handle hOutputMapRGB, float HalfWidthAtHalfMax, "
            "flags Flags)\n"
            "  bool calc.RGB.ConvertToHSI(handle hInputMapRGB, handle hOutputMapHSI, flags Flags)\n"
            "  none UI.Vantrel.ClusterImage_UI (no argument list)\n"
            "Menu commands:\n"
            "  \"Cluster image\" runs UI.Vantrel.ClusterImage_UI\n");
}

// Runs the same clustering untiled and tiled and holds both to the same checks. With tiles of 64,
// the 96 x 80 image takes two columns (64 + 32) and two rows (64 + 16), so partly filled tiles at
// the right and bottom edges are covered.
TEST_F(Cli, ClusterImageWritesBothFilesBesideTheImage) {
  const std::string image = MakeImage("lake.png");
  // "0" only marks the round without the option. It must not reach the command line, where
  // --tile-size 0 is refused, as UserMistakesAreNamed shows.
  for (const char* tiles : {"0", "64"}) {
    SCOPED_TRACE(std::string("tile size ") + tiles);
    // Both outputs are removed first, so what the checks find was written in this round and not in
    // the one before.
    fs::remove(dir / "lake_clustered.bmp");
    fs::remove(dir / "lake_centroids.csv");
    std::vector<std::string> args = {"menu", "Cluster image", "--file", image, "--set", "nClustersMax=6",
                                      "--set", "nMaxIterations=4", "--log", "host.log"};
    // --tile-size goes in front of the command word, while --file, --set and --log follow the
    // command name.
    if (std::string(tiles) != "0") args.insert(args.begin(), {"--tile-size", tiles});
    const Result r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, (dir / "lake_clustered.bmp").string() + "\n" + (dir / "lake_centroids.csv").string() + "\n");
    int32_t w = 0, h = 0;
    ASSERT_TRUE(ImageSize(dir / "lake_clustered.bmp", QM_RGB, &w, &h));
    EXPECT_EQ(w, 96);
    EXPECT_EQ(h, 80);
    // The table: the header, then one line per non-empty cluster of the six,
    // whose counts cover the image.
    std::istringstream table(PlainLines(ReadText(dir / "lake_centroids.csv")));
    std::string line;
    std::getline(table, line);
    EXPECT_EQ(line, "ID, cnt, R, G, B,");
    long long total = 0;
    // Starting at -1 lets ID 0 pass the first comparison. From then on each ID must be greater
    // than the last, which rules out duplicates but allows gaps, since empty clusters have no
    // line: 0, 2, 5 would pass.
    int lines = 0, last = -1;
    while (std::getline(table, line)) {
      int id = -1, cr = -1, cg = -1, cb = -1;
      long long cnt = 0;
      // sscanf returns the number of fields converted, so 5 means that the ID, the count and the
      // three colour values were all read. The test stops here otherwise, because the checks below
      // would work on the -1 and 0 defaults.
      ASSERT_EQ(std::sscanf(line.c_str(), "%d, %lld, %d, %d, %d,", &id, &cnt, &cr, &cg, &cb), 5) << line;
      EXPECT_GT(id, last);
      EXPECT_LT(id, 6);
      last = id;
      total += cnt;
      ++lines;
    }
    // A sum of 7680 means no pixel was dropped or counted twice where tiles meet.
    EXPECT_EQ(total, 96 * 80);
    EXPECT_GE(lines, 2);
    // The host log has the passes.
    const std::string log = ReadText(dir / "host.log");
    // The 4 after the slash comes from nMaxIterations=4, so this line shows both that the setting
    // reached the module and that the last pass was logged. A carriage return would mean that a
    // progress bar had been mixed into the log.
    EXPECT_NE(log.find("Clustering iteration 4/4"), std::string::npos);
    EXPECT_EQ(log.find('\r'), std::string::npos);
  }
}

// The bitmap can be written and the table cannot, which pins down what a half-finished command
// leaves: status 1, nothing on standard output, and the file already completed kept. A folder in
// the table's place blocks the write without relying on file permissions.
TEST_F(Cli, ClusterImageFailsWhenTheTableCannotBeWritten) {
  const std::string image = MakeImage("lake.png");
  fs::create_directories(dir / "lake_centroids.csv");  // a folder where the table belongs
  const Result r = Run({"menu", "Cluster image", "--file", image, "--set", "nClustersMax=6", "--set",
                        "nMaxIterations=4"});
  EXPECT_EQ(r.status, 1);
  // Two voices in a fixed order: first the module's own error, then the program's line naming the
  // menu command that failed.
  EXPECT_EQ(r.err,
            "Vantrel::qorClusterUI error:\n - cannot write the centroid table\n"
            "qorvane: \"Cluster image\" failed\n");
  EXPECT_EQ(r.out, "");
  // The bitmap is whole and stays; the folder is untouched.
  int32_t w = 0, h = 0;
  EXPECT_TRUE(ImageSize(dir / "lake_clustered.bmp", QM_RGB, &w, &h));
  EXPECT_TRUE(fs::is_directory(dir / "lake_centroids.csv"));
  EXPECT_TRUE(fs::is_empty(dir / "lake_centroids.csv"));
  // Comparing the whole listing also catches a temporary file left behind by the failed write.
  EXPECT_EQ(Files(), (std::vector<std::string>{"lake.png", "lake_centroids.csv", "lake_clustered.bmp"}));
}

// Calls each calc function with real files, first untiled and then with tiles of 64. The relative
// names in the arguments are looked up afterwards under dir, so the program has to work in that
// folder.
TEST_F(Cli, EveryCalcFunctionRunsAlsoOnTiledMaps) {
  MakeImage("lake.png");
  struct Call {
    std::vector<std::string> args;
    std::vector<std::string> outputs;  // files it must write
  };
  // The order matters: KmeansRGB writes the mask.png and c.csv that IntegrateCentroidsRGB reads
  // next. There hCentroidBuf is given with both --in and --out, read from c.csv and written to
  // means.csv. The filters stand alone, and their outputs are spread over PNG, BMP and TGA so that
  // each writer is used.
  const std::vector<Call> calls = {
      {{"calc.Vantrel.KmeansRGB", "--in", "hMap=lake.png", "--out", "hMask=mask.png", "--out", "hCentroids=c.csv",
        "nClusters=4", "nIterations=3"},
       {"mask.png", "c.csv"}},
      {{"calc.Vantrel.IntegrateCentroidsRGB", "--in", "hImage=lake.png", "--in", "hMask=mask.png", "--out",
        "hOutputImage=means.png", "--in", "hCentroidBuf=c.csv", "--out", "hCentroidBuf=means.csv", "--out",
        "hCentroidCntBuf=counts.csv", "nCentroids=4"},
       {"means.png", "means.csv", "counts.csv"}},
      {{"calc.RGB.SmoothEx", "--in", "hInputMapRGB=lake.png", "--out", "hOutputMapRGB=box.png", "FilterMode=0",
        "SizeParam=2"},
       {"box.png"}},
      {{"calc.RGB.SmoothRadial", "--in", "hInputMapRGB=lake.png", "--out", "hOutputMapRGB=radial.bmp", "Radius=1.5"},
       {"radial.bmp"}},
      {{"calc.RGB.SmoothConical", "--in", "hInputMapRGB=lake.png", "--out", "hOutputMapRGB=cone.tga",
        "HalfWidthAtHalfMax=2"},
       {"cone.tga"}},
      {{"calc.RGB.SmoothGaussian", "--in", "hInputMapRGB=lake.png", "--out", "hOutputMapRGB=soft.png",
        "HalfWidthAtHalfMax=2.5"},
       {"soft.png"}},
      {{"calc.RGB.ConvertToHSI", "--in", "hInputMapRGB=lake.png", "--out", "hOutputMapHSI=hsi.png"}, {"hsi.png"}},
  };
  // Holds the bytes of the filter outputs from the untiled round, for comparison with the tiled
  // one.
  std::vector<std::string> firstRun;
  for (const char* tiles : {"0", "64"}) {
    std::vector<std::string> contents;
    for (const Call& c : calls) {
      SCOPED_TRACE(c.args[0] + " with tile size " + tiles);
      std::vector<std::string> args = {"--tile-size", tiles, "call"};
      if (std::string(tiles) == "0") args = {"call"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const Result r = Run(args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      for (const std::string& f : c.outputs) {
        // Each output is reported as the argument name, a colon and the file. Searching from the
        // colon to the line end matches the complete file name, so "means.png" cannot be satisfied
        // by a longer name.
        EXPECT_NE(r.out.find(": " + f + "\n"), std::string::npos) << r.out;
        ASSERT_TRUE(fs::exists(dir / f)) << f;
        // Tables have no image size to check. The length test comes first because size() - 4 is
        // unsigned and would wrap round for a shorter name; "c.csv", with five characters, just
        // passes it.
        if (f.size() > 4 && f.substr(f.size() - 4) != ".csv") {
          int32_t w = 0, h = 0;
          // The mask holds cluster numbers and is read back as a cluster map; the other images,
          // the HSI one included, are read as RGB.
          ASSERT_TRUE(ImageSize(dir / f, f == "mask.png" ? QM_CLUSTER : QM_RGB, &w, &h)) << f;
          EXPECT_EQ(w, 96);
          EXPECT_EQ(h, 80);
        }
      }
    }
    // The counts cover every pixel.
    std::istringstream counts(PlainLines(ReadText(dir / "counts.csv")));
    std::string line;
    std::getline(counts, line);
    EXPECT_EQ(line, "count");
    long long total = 0;
    int rows = 0;
    while (std::getline(counts, line)) {
      total += std::atoll(line.c_str());
      ++rows;
    }
    // One row for each of the nCentroids=4 centroids, unlike the table of "Cluster image", which
    // leaves empty clusters out.
    EXPECT_EQ(rows, 4);
    EXPECT_EQ(total, 96 * 80);
    // The filters do not depend on the tiling.
    for (const char* f : {"box.png", "radial.bmp", "cone.tga", "soft.png", "hsi.png"}) contents.push_back(ReadText(dir / f));
    // The first round fills the reference and the second must match it byte for byte. The mask and
    // the centroid tables are not part of this comparison; they are checked only for size, row
    // count and total.
    if (firstRun.empty()) {
      firstRun = contents;
    } else {
      EXPECT_EQ(contents, firstRun);
    }
  }
}

TEST_F(Cli, BadImageFilesEndWithAMessageAndNoOutput) {
  MakeImage("lake.png");
  const std::string png = ReadText(dir / "lake.png");
  // Opening the stream is enough to create a file of zero bytes.
  std::ofstream(dir / "empty.png", std::ios::binary).flush();
  // The first third of a real PNG keeps a good beginning, so reading fails part of the way through
  // and not at the signature.
  std::ofstream(dir / "cut.png", std::ios::binary) << png.substr(0, png.size() / 3);
  std::ofstream(dir / "notes.txt", std::ios::binary) << "ID, cnt, R, G, B,\n";
  {
    // A valid signature and header chunk declaring 100000 x 100000 pixels.
    const unsigned char huge[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                  0, 1, 0x86, 0xA0, 0, 1, 0x86, 0xA0, 8, 2, 0, 0, 0, 0x27, 0x30, 0x9C, 0x9F};
    // 0x000186A0 is 100000, and three 8-bit samples a pixel would come to 30,000,000,000 bytes,
    // declared by a file of 33 bytes. The reader has to turn that into an ordinary error message.
    std::ofstream(dir / "huge.png", std::ios::binary).write(reinterpret_cast<const char*>(huge), sizeof huge);
  }
  // Taken after the broken files are made, so that after each pair of runs any difference in the
  // folder was caused by the program.
  const std::vector<std::string> before = Files();
  for (const char* bad : {"empty.png", "cut.png", "notes.txt", "huge.png", "missing.png"}) {
    SCOPED_TRACE(bad);
    // The two ways in fail at different places, each with its own wording: the menu command loads
    // the file through CqMap::LoadFile, while call reads it as the argument hInputMapRGB. Both
    // must quote the name as it was typed and end with status 1.
    const Result menu = Run({"menu", "Cluster image", "--file", bad, "--set", "nClustersMax=3", "--set", "nMaxIterations=2"});
    EXPECT_EQ(menu.status, 1);
    EXPECT_NE(menu.err.find("call to CqMap::LoadFile failed"), std::string::npos) << menu.err;
    EXPECT_NE(menu.err.find(std::string("'") + bad + "'"), std::string::npos) << menu.err;
    EXPECT_EQ(menu.out, "");

    const Result call = Run({"call", "calc.RGB.SmoothGaussian", "--in", std::string("hInputMapRGB=") + bad, "--out",
                             "hOutputMapRGB=soft.png", "HalfWidthAtHalfMax=2"});
    EXPECT_EQ(call.status, 1);
    EXPECT_NE(call.err.find(std::string("hInputMapRGB: cannot read image file '") + bad + "'"), std::string::npos)
        << call.err;
    EXPECT_EQ(call.out, "");
    EXPECT_EQ(Files(), before);
  }
}

// Mistakes in the command line end with status 2, while a run that starts and fails ends with 1.
// An argument simply left out is not among these rows: it is passed on to the function, which
// refuses it with status 1, as FailuresOfTheModuleGiveStatusOne shows.
TEST_F(Cli, UserMistakesAreNamed) {
  MakeImage("lake.png");
  struct Mistake {
    std::vector<std::string> args;
    std::string message;  // part of the one line on standard error
  };
  // Where a value is given in the wrong form, the message must show the right one: a map written
  // as NAME=VALUE is pointed to --in, and a number given with --in is pointed to NAME=VALUE. The
  // last two rows differ in that nowhere/libvantrel.so does not exist, while lake.png exists but
  // is no module.
  const std::vector<Mistake> mistakes = {
      {{"call", "calc.RGB.Blur"}, "unknown function 'calc.RGB.Blur'"},
      {{"call", "calc.RGB.SmoothGaussian", "Sigma=2"}, "has no argument 'Sigma'"},
      {{"call", "calc.RGB.SmoothGaussian", "HalfWidthAtHalfMax=wide"}, "HalfWidthAtHalfMax: 'wide' is not a number"},
      {{"call", "calc.Vantrel.KmeansRGB", "nClusters=2.5"}, "nClusters: '2.5' is not a 32-bit integer"},
      {{"call", "calc.RGB.SmoothGaussian", "hInputMapRGB=lake.png"}, "give it with --in hInputMapRGB=PATH"},
      {{"call", "calc.RGB.SmoothGaussian", "--in", "HalfWidthAtHalfMax=lake.png"}, "give it as HalfWidthAtHalfMax=VALUE"},
      {{"call", "calc.RGB.SmoothGaussian", "--out", "hOutputMapRGB=soft.xyz"}, "cannot write .xyz files"},
      {{"call", "UI.Vantrel.ClusterImage_UI"}, "it is run from the menu"},
      {{"call"}, "call: which function?"},
      {{"menu", "Cluster"}, "no menu command \"Cluster\""},
      {{"menu", "Cluster image", "--file", "lake.png", "--set", "nClusters=3"}, "has no setting 'nClusters'"},
      {{"menu", "Cluster image", "--file", "lake.png", "--set", "nClustersMax=many"},
       "setting nClustersMax: 'many' is not a 32-bit integer"},
      {{"list", "--in", "a=b"}, "--in and --out belong to call"},
      {{"--frobnicate", "list"}, "unknown option '--frobnicate'"},
      {{"--tile-size", "0", "list"}, "--tile-size needs a whole number"},
      {{"paint"}, "unknown command 'paint'"},
      {{"--plugin", "nowhere/libvantrel.so", "list"}, "cannot load the module 'nowhere/libvantrel.so'"},
      {{"--plugin", "lake.png", "list"}, "cannot load the module 'lake.png'"},
  };
  for (const Mistake& m : mistakes) {
    std::string joined;
    for (const std::string& a : m.args) joined += " " + a;
    SCOPED_TRACE(joined);
    const Result r = Run(m.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(m.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Checked once after all the rows: not one of them may have created a file, not even the call
  // with an --out argument.
  EXPECT_EQ(Files(), std::vector<std::string>{"lake.png"});
}

TEST_F(Cli, FailuresOfTheModuleGiveStatusOne) {
  const std::string image = MakeImage("lake.png");
  // A refused setting.
  Result r = Run({"menu", "Cluster image", "--file", image, "--set", "nClustersMax=1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Vantrel::qorClusterUI error:\n - invalid cluster count"), std::string::npos) << r.err;
  // A function that returns false writes no output.
  r = Run({"call", "calc.RGB.SmoothGaussian", "--in", "hInputMapRGB=lake.png", "--out", "hOutputMapRGB=soft.png"});
  // The call has both maps but no HalfWidthAtHalfMax. The function reports this only by returning
  // false, and the program turns that into the message and the status.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("calc.RGB.SmoothGaussian returned false"), std::string::npos) << r.err;
  // qorKmeansRGB refuses a missing mask before it runs.
  r = Run({"call", "calc.Vantrel.KmeansRGB", "--in", "hMap=lake.png", "--out", "hCentroids=c.csv", "nClusters=3",
           "nIterations=2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Vantrel::qorKmeansRGB error:\n  - invalid hMask arg"), std::string::npos) << r.err;
  // Without a terminal and without --file, the selector is confirmed empty.
  r = Run({"menu", "Cluster image"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no file given (use --file PATH)"), std::string::npos) << r.err;
  // Covers the four runs above together: no soft.png, c.csv or clustered bitmap may exist after a
  // failure.
  EXPECT_EQ(Files(), std::vector<std::string>{"lake.png"});
}

// Sets apart who refuses an option text: a word the module does not know gives status 1, while
// using hOptions as a file is caught by the program and gives 2.
TEST_F(Cli, KmeansOptionsAreGivenAsAText) {
  const std::string image = MakeImage("lake.png");
  Result r = Run({"call", "calc.Vantrel.KmeansRGB", "--in", "hMap=lake.png", "--out", "hMask=mask.png", "--out",
                  "hCentroids=c.csv", "nClusters=4", "nIterations=5", "hOptions=init=kmeans++ space=lab"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Only outputs are listed. The option text is one argument, split at its first equals sign: the
  // name is hOptions and the value is "init=kmeans++ space=lab", with its own equals signs and
  // space intact.
  EXPECT_EQ(r.out, "hMask: mask.png\nhCentroids: c.csv\n");
  int32_t w = 0, h = 0;
  EXPECT_TRUE(ImageSize(dir / "mask.png", QM_CLUSTER, &w, &h));
  EXPECT_EQ(w, 96);
  EXPECT_EQ(h, 80);
  // A word the module cannot take refuses the call, with its message.
  r = Run({"call", "calc.Vantrel.KmeansRGB", "--in", "hMap=lake.png", "--out", "hMask=m2.png", "--out",
           "hCentroids=c2.csv", "nClusters=4", "nIterations=5", "hOptions=init=kmeans++ speed=9"});
  EXPECT_EQ(r.status, 1);
  // init=kmeans++ comes first and is accepted, so the message must name the word at fault and not
  // the whole text.
  EXPECT_NE(r.err.find("Vantrel::qorKmeansRGB error:\n  - invalid option 'speed'"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "m2.png"));
  // The options are a text, never a file.
  r = Run({"call", "calc.Vantrel.KmeansRGB", "--in", "hMap=lake.png", "--in", "hOptions=lake.png"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("qorvane: --in hOptions=lake.png: hOptions is a text, not a file"), std::string::npos) << r.err;
  // A text and a file for the same argument.
  r = Run({"call", "calc.Vantrel.KmeansRGB", "hOptions=seed=1", "--in", "hOptions=lake.png"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("hOptions is given as a text and with --in"), std::string::npos) << r.err;
}

// Runs a copy of the program from an otherwise empty folder, so that a module lying beside the
// original cannot be picked up by accident.
TEST_F(Cli, FindsTheModuleBesideItself) {
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  fs::copy_file(qorvane, bin / kExe);
  // Adds the owner's rights to those the copy already has, since it must be executable to run at
  // all.
  fs::permissions(bin / kExe, fs::perms::owner_all, fs::perm_options::add);
  // Alone, it names the module it looked for.
  Result r = Run({"list"}, bin / kExe);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(kModule), std::string::npos) << r.err;
  // With the module beside it, that one is used.
  fs::copy_file(module, bin / kModule);
  r = Run({"list"}, bin / kExe);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("calc.RGB.ConvertToHSI"), std::string::npos);
}

TEST_F(Cli, HelpAndVersion) {
  Result r = Run({"--help"});
  EXPECT_EQ(r.status, 0);
  // rfind with position 0 can match only at the very start, so this is a "begins with" test.
  EXPECT_EQ(r.out.rfind("Usage:\n", 0), 0u);
  r = Run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("qorvane ", 0), 0u);
  r = Run({});
  // Without arguments the usage text goes to standard error with status 2; when asked for with
  // --help it goes to standard output with status 0.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Usage:"), std::string::npos);
}

TEST_F(Cli, VerbosePrintsTheLogAndNoBarWithoutATerminal) {
  MakeImage("lake.png");
  Result r = Run({"-v", "call", "calc.Vantrel.KmeansRGB", "--in", "hMap=lake.png", "--out", "hMask=mask.png", "--out",
                  "hCentroids=c.csv", "nClusters=3", "nIterations=2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Clustering iteration 2/2"), std::string::npos);
  EXPECT_EQ(r.err.find('\r'), std::string::npos);  // no bar redrawn in place
  r = Run({"call", "calc.RGB.ConvertToHSI", "--in", "hInputMapRGB=lake.png", "--out", "hOutputMapHSI=hsi.png"});
  EXPECT_EQ(r.status, 0);
  // The counterpart without -v: a successful run says nothing on standard error, so the log seen
  // above came from the option.
  EXPECT_EQ(r.err, "");
}

// A GeoTIFF from end to end: the mask written as GeoTIFF and the clustered
// bitmap with its world file lie where the input does; deep bands are
// scaled as --scale says, and the scaling is told on standard error.
TEST_F(Cli, GeoreferencedRastersKeepTheirPlace) {
  if (!qhost::ImageFilesThroughGdal()) GTEST_SKIP() << "GeoTIFF needs GDAL";
  // An RGB GeoTIFF of the test image, 2 m pixels in a projected system.
  qhost::Image img;
  std::string error;
  ASSERT_TRUE(qhost::ReadImageFile(MakeImage("lake.png"), 3, &img, &error)) << error;
  img.georef.valid = true;
  // In GDAL's order: x = 400000 + 2 * column and y = 6100000 - 2 * row, with both rotation terms
  // 0. The origin is the outer corner of the top left pixel.
  const double t[6] = {400000.0, 2.0, 0.0, 6100000.0, 0.0, -2.0};
  std::copy(t, t + 6, img.georef.transform);
  img.georef.wkt = "LOCAL_CS[\"site grid\",UNIT[\"metre\",1]]";
  ASSERT_TRUE(qhost::WriteImageFile((dir / "field.tif").string(), "tif", img, &error)) << error;

  Result r = Run({"call", "calc.Vantrel.KmeansRGB", "--in", "hMap=field.tif", "--out", "hMask=mask.tif", "--out",
                  "hCentroids=c.csv", "nClusters=4", "nIterations=2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hMask: mask.tif\nhCentroids: c.csv\n");
  qhost::Image mask;
  ASSERT_TRUE(qhost::ReadImageFile((dir / "mask.tif").string(), 2, &mask, &error)) << error;
  EXPECT_EQ(mask.width, 96);
  ASSERT_TRUE(mask.georef.valid);
  // Exact comparison is right here: these are whole numbers that a double holds without rounding,
  // and the mask must lie exactly where the input does.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(mask.georef.transform[i], t[i]);

  r = Run({"menu", "Cluster image", "--file", "field.tif", "--set", "nClustersMax=4", "--set", "nMaxIterations=2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / "field_clustered.bmp"));
  // A world file gives the centre of the top left pixel, not its corner: 400000 + 2 / 2 = 400001
  // and 6100000 - 2 / 2 = 6099999. The four lines before it are the pixel size and the two
  // rotations.
  EXPECT_EQ(ReadText(dir / "field_clustered.bpw"),
            "2.0000000000\n0.0000000000\n0.0000000000\n-2.0000000000\n400001.0000000000\n6099999.0000000000\n");

  // A 16-bit band: its own range by default, or the range given.
  qhost::Image deep;
  deep.mapType = 2;  // one band of 16-bit values
  deep.width = 4;
  deep.height = 1;
  // Two bytes a sample, low byte first: 0xE8, 0x03 is 0x03E8 = 1000, followed by 2000, 3000 and
  // 4000. The smallest and largest are the range expected in the message below.
  deep.pixels = {0xE8, 0x03, 0xD0, 0x07, 0xB8, 0x0B, 0xA0, 0x0F};  // 1000 .. 4000
  ASSERT_TRUE(qhost::WriteImageFile((dir / "dem.tif").string(), "tif", deep, &error)) << error;
  r = Run({"call", "calc.RGB.ConvertToHSI", "--in", "hInputMapRGB=dem.tif", "--out", "hOutputMapHSI=hsi.png"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "qorvane: dem.tif: band 1 (UInt16) scaled from 1000 .. 4000 to 0 .. 255 (--scale 1000,4000 gives this "
            "range explicitly)\n");
  r = Run({"--scale", "0,65535", "call", "calc.RGB.ConvertToHSI", "--in", "hInputMapRGB=dem.tif", "--out",
           "hOutputMapHSI=hsi.png"});
  EXPECT_EQ(r.status, 0) << r.err;
  // With the range given by the user, the hint about --scale is gone, but the scaling itself is
  // still reported.
  EXPECT_EQ(r.err, "qorvane: dem.tif: band 1 (UInt16) scaled from 0 .. 65535 to 0 .. 255\n");
  // A reversed range, a single number, words, a mixture and an empty text. The list command reads
  // no raster, so the option must be checked as it is parsed.
  for (const char* bad : {"5,1", "1", "a,b", "auto,3", ""}) {
    r = Run({"--scale", bad, "list"});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find("--scale needs MIN,MAX"), std::string::npos) << r.err;
  }
}

}  // namespace

// Past --memory-limit the maps go to a scratch file as mosaics: the same
// files come out as from maps held in memory, and nothing is left behind.
TEST_F(Cli, MemoryLimitKeepsLargeMapsOnDiskWithTheSameResults) {
  const std::string image = MakeImage("field.bmp", 1200, 1000);  // 3.6 MB a map, four maps
  // First index: 0 in memory, 1 limited. Second index: 0 the bitmap, 1 the table.
  std::string outputs[2][2];
  for (int limited = 0; limited < 2; ++limited) {
    SCOPED_TRACE(limited ? "--memory-limit 16M" : "in memory");
    std::vector<std::string> args = {"--tile-size", "64", "menu", "Cluster image", "--file", image,
                                     "--set", "nClustersMax=6", "--set", "nMaxIterations=4"};
    if (limited) args.insert(args.begin(), {"--memory-limit", "16M"});
    const Result r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    outputs[limited][0] = ReadText(dir / "field_clustered.bmp");
    outputs[limited][1] = ReadText(dir / "field_centroids.csv");
    // Removed after reading, so the limited run has to write its own files and the final listing
    // can expect the input alone.
    fs::remove(dir / "field_clustered.bmp");
    fs::remove(dir / "field_centroids.csv");
  }
  // Two missing or empty files would compare equal, so the first result must have content for the
  // comparison to mean anything.
  EXPECT_FALSE(outputs[0][0].empty());
  // The bitmaps are compared inside EXPECT_TRUE, which keeps megabytes of binary data out of a
  // failure message; the short table can be printed.
  EXPECT_TRUE(outputs[0][0] == outputs[1][0]);
  EXPECT_EQ(outputs[0][1], outputs[1][1]);
  EXPECT_EQ(Files(), std::vector<std::string>{"field.bmp"});

#if !defined(_WIN32)
  // The scratch file goes to $TMPDIR: one that cannot take it stops the run with the reason.
  const char* old = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the text that getenv points to. Afterwards old
  // serves only to tell a variable that was unset from one that was set but empty.
  const std::string saved = old ? old : "";
  const std::string missing = (dir / "no-such-dir").string();
  setenv("TMPDIR", missing.c_str(), 1);
  const Result r = Run({"--memory-limit", "16M", "menu", "Cluster image", "--file", image, "--set", "nClustersMax=6",
                        "--set", "nMaxIterations=4"});
  // Put back before the checks, so that later runs in this process inherit the environment they
  // started with.
  old ? setenv("TMPDIR", saved.c_str(), 1) : unsetenv("TMPDIR");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("qorvane: cannot make a scratch file in " + missing), std::string::npos) << r.err;
  EXPECT_EQ(Files(), std::vector<std::string>{"field.bmp"});
#endif

  // The minimum is probed from below with 15M, and a bare 12 counts as bytes, far too few. The
  // others are no number, an unknown unit and a negative size.
  for (const char* bad : {"12", "15M", "lots", "16Q", "-1G"}) {
    SCOPED_TRACE(bad);
    const Result usage = Run({"--memory-limit", bad, "list"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.err.find("--memory-limit needs a size such as 512M or 2G (at least 16M), not '" + std::string(bad) +
                             "'"),
              std::string::npos)
        << usage.err;
  }
  // 16M is the minimum itself and must be accepted. 1073741824 is 1 GiB written as plain bytes,
  // and 512MiB shows the long form of the unit.
  for (const char* good : {"16M", "2G", "1073741824", "512MiB"}) {
    SCOPED_TRACE(good);
    EXPECT_EQ(Run({"--memory-limit", good, "list"}).status, 0);
  }
}

#if !defined(_WIN32)
// Before a run past the memory limit: an output format that could not hold
// the map, and a scratch disk too small for the maps, stop it with the
// reason, before anything is read or written. (The images are sparse files:
// a header and a hole.)
TEST_F(Cli, ALargeRunThatCannotEndWellIsRefusedBeforeItStarts) {
  // Makes a 24-bit BMP of any size at almost no cost in disk space. Returns its path, or an empty
  // string where the file cannot be extended to its full length.
  auto sparseBmp = [&](const std::string& name, uint32_t w, uint32_t h) {
    uint8_t head[54] = {'B', 'M'};
    auto put32 = [&](int at, uint32_t v) {
      // Writes the low byte first, as BMP requires, whatever the byte order of the machine.
      for (int i = 0; i < 4; ++i) head[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put32(10, 54);
    put32(14, 40);
    put32(18, w);
    put32(22, h);
    head[26] = 1;
    head[28] = 24;
    const fs::path p = dir / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(head), sizeof head);
    std::error_code ec;
    // Rows are padded to a multiple of 4 bytes: 40000 pixels take 120000 bytes, which need no
    // padding, and 40000 rows make 4,800,000,000. That is more than 32 bits can hold, hence the
    // 64-bit arithmetic. The stream above is a temporary, closed before the file is resized.
    fs::resize_file(p, 54 + (uint64_t{w} * 3 + 3) / 4 * 4 * h, ec);
    return ec ? std::string() : p.string();
  };
  const std::string big = sparseBmp("big.bmp", 40000, 40000);      // 4.8 GB
  const std::string huge = sparseBmp("huge.bmp", 1000000, 1000000);  // 3 TB
  if (big.empty() || huge.empty()) GTEST_SKIP() << "no sparse files here";

  Result r = Run({"--memory-limit", "64M", "call", "calc.RGB.SmoothEx", "--in", "hInputMapRGB=big.bmp", "--out",
                  "hOutputMapRGB=soft.bmp"});
  EXPECT_EQ(r.status, 1);
  // 4,800,000,000 bytes are about 4.47 GiB, which the message rounds up to 5.
  EXPECT_EQ(r.err, "qorvane: a BMP file holds at most 4 GiB, and a map of 40000 x 40000 needs 5 GiB: save it as BigTIFF "
                   "(.tif)\n");
  // No --out is given, so no output format can be the reason for the refusal; what is left is the
  // room for the scratch files.
  r = Run({"--memory-limit", "64M", "call", "calc.RGB.ConvertToHSI", "--in", "hInputMapRGB=huge.bmp"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("qorvane: not enough disk space for scratch files in "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(set TMPDIR to a larger disk, or raise --memory-limit)"), std::string::npos) << r.err;
  EXPECT_EQ(Files(), (std::vector<std::string>{"big.bmp", "huge.bmp"}));
}
#endif

}  // namespace cli_test
