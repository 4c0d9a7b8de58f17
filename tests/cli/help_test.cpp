// qorvane's help on one function: asked for after the call it would make,
// asked for by a part or a misspelling of the name, and the files it names
// for a cluster mask.
#include "tests/cli/cli_fixture.h"

namespace cli_test {
namespace {

TEST_F(Cli, HelpAfterACallOrAMenuCommandIsTheHelpOnIt) {
  const Result usage = Run({"--help"});
  struct Case {
    std::vector<std::string> args;
    std::string helpOn;
  };
  const Case cases[] = {
      {{"call", "calc.RGB.SmoothGaussian", "--help"}, "calc.RGB.SmoothGaussian"},
      {{"call", "calc.Vantrel.KmeansRGB", "-h"}, "calc.Vantrel.KmeansRGB"},
      // With the rest of a call already typed: none of it is checked.
      {{"call", "calc.RGB.SmoothEx", "--in", "hInputMapRGB=none.png", "FilterMode=9", "--help"}, "calc.RGB.SmoothEx"},
      {{"--help", "call", "calc.RGB.ConvertToHSI"}, "calc.RGB.ConvertToHSI"},
      {{"menu", "Cluster image", "--file", "none.png", "--set", "nClustersMax=3", "--help"}, "Cluster image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const Result help = Run({"help", c.helpOn});
    ASSERT_EQ(help.status, 0) << help.err;
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, help.out);
    EXPECT_NE(r.out, usage.out);
  }
  // Without a function it is the usage.
  EXPECT_EQ(Run({"call", "--help"}).out, usage.out);
}

TEST_F(Cli, HelpOnANameNotThereNamesTheOneMeant) {
  struct Case {
    std::string asked;
    std::string message;
  };
  const Case cases[] = {
      {"KmeansRGB", "qorvane: no function or menu command 'KmeansRGB'; did you mean 'calc.Vantrel.KmeansRGB'?\n"},
      {"kmeansrgb", "qorvane: no function or menu command 'kmeansrgb'; did you mean 'calc.Vantrel.KmeansRGB'?\n"},
      {"Vantrel.IntegrateCentroidsRGB",
       "qorvane: no function or menu command 'Vantrel.IntegrateCentroidsRGB'; did you mean "
       "'calc.Vantrel.IntegrateCentroidsRGB'?\n"},
      {"calc.Vantrel.KmeanRGB",
       "qorvane: no function or menu command 'calc.Vantrel.KmeanRGB'; did you mean 'calc.Vantrel.KmeansRGB'?\n"},
      {"SmoothGausian",
       "qorvane: no function or menu command 'SmoothGausian'; did you mean 'calc.RGB.SmoothGaussian'?\n"},
      {"Cluster imag", "qorvane: no function or menu command 'Cluster imag'; did you mean 'Cluster image'?\n"},
      {"calc.RGB.Blur", "qorvane: no function or menu command 'calc.RGB.Blur' (qorvane list shows them)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    const Result r = Run({"help", c.asked});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
  }
}

// The files a cluster mask can be written to are those the host writes one
// in: each one listed works, and each one that works is listed.
TEST_F(Cli, HelpListsTheFilesAMaskCanBeWrittenTo) {
  MakeImage("image.png", 24, 20);
  const Result help = Run({"help", "calc.Vantrel.KmeansRGB"});
  const std::string head = "  hMask        handle  --out hMask=FILE: the cluster mask it writes (";
  const size_t at = help.out.find(head);
  ASSERT_NE(at, std::string::npos) << help.out;
  const std::string line = help.out.substr(at, help.out.find('\n', at) - at);
  const Result integrate = Run({"help", "calc.Vantrel.IntegrateCentroidsRGB"});
  for (const std::string ext : {"png", "pgm", "tif", "bmp", "tga", "jpg"}) {
    SCOPED_TRACE(ext);
    const std::string mask = "mask." + ext;
    const Result k = Run({"call", "calc.Vantrel.KmeansRGB", "--in", "hMap=image.png", "--out", "hMask=" + mask,
                          "--out", "hCentroids=c.csv", "nClusters=3", "nIterations=2"});
    const bool listed =
        line.find("." + ext + ",") != std::string::npos || line.find("." + ext + " ") != std::string::npos;
    EXPECT_EQ(listed, k.status == 0) << line << "\n" << k.err;
    if (k.status != 0) continue;
    // And the integration reads it back.
    const Result i = Run({"call", "calc.Vantrel.IntegrateCentroidsRGB", "--in", "hImage=image.png", "--in",
                          "hMask=" + mask, "--out", "hCentroidCntBuf=n.csv", "nCentroids=3"});
    EXPECT_EQ(i.status, 0) << i.err;
    EXPECT_NE(integrate.out.find("." + ext), std::string::npos) << integrate.out;
  }
  const std::string formats = qhost::ImageFilesThroughGdal() ? ".png, .pgm or .tif" : ".png or .pgm";
  EXPECT_EQ(line, head + formats + ", 16-bit grey)");
}

}  // namespace
}  // namespace cli_test
