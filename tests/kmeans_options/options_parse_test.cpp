// The hOptions text: which words are taken, with what values, and which are
// refused with which key.
#include <gtest/gtest.h>

#include <string>

#include "algorithms/kmeans/kmeans_nodata.h"
#include "algorithms/kmeans/kmeans_options.h"

namespace {

using vantrel::KmeansInit;
using vantrel::KmeansOptions;
using vantrel::KmeansSpace;
using vantrel::ParseKmeansOptions;

// Parses a text that must be accepted and hands the options back. The marker in bad shows through
// the second check that a successful parse leaves the key string as it was. The checks are
// EXPECTs, so after a refusal the caller still goes on with whatever o holds.
KmeansOptions Parse(const char* text) {
  KmeansOptions o;
  std::string bad = "untouched";
  EXPECT_TRUE(ParseKmeansOptions(text, &o, &bad)) << (text ? text : "(null)") << " refused at " << bad;
  EXPECT_EQ(bad, "untouched");
  return o;
}

TEST(KmeansOptionsParse, NoWordsMeansNoOptions) {
  // The cast gives the first element the type const char*. With a bare nullptr the elements would
  // have different types and the list would not compile.
  for (const char* text : {static_cast<const char*>(nullptr), "", " ", " ;;\t\r\n; "}) {
    const KmeansOptions o = Parse(text);
    EXPECT_FALSE(o.given);
    EXPECT_FALSE(o.hasSeed || o.hasSample || o.hasNodata || o.hasTol);
    EXPECT_EQ(o.init, KmeansInit::kRandom);
    EXPECT_EQ(o.space, KmeansSpace::kRgb);
  }
}

TEST(KmeansOptionsParse, EveryKeyWithItsValues) {
  KmeansOptions o = Parse("seed=1");
  EXPECT_TRUE(o.given && o.hasSeed);
  EXPECT_EQ(o.seed, 1u);
  // 4294967295 is 2^32 - 1, the largest seed. The refused cases hold 4294967296 and 0, so the
  // range is pinned from both sides.
  EXPECT_EQ(Parse("seed=4294967295").seed, 4294967295u);
  // Leading zeros do not switch to octal, where 42 would come out as 34.
  EXPECT_EQ(Parse("seed=000042").seed, 42u);

  EXPECT_EQ(Parse("init=random").init, KmeansInit::kRandom);
  EXPECT_EQ(Parse("init=kmeans++").init, KmeansInit::kPlusPlus);
  EXPECT_EQ(Parse("init=given").init, KmeansInit::kGiven);
  EXPECT_TRUE(Parse("init=given").train);
  EXPECT_TRUE(Parse("init=given train=yes").train);
  // Only given centroids can go without training, in either order.
  EXPECT_FALSE(Parse("init=given train=no").train);
  // When train=no is read here, init=given has not been seen yet, so the pair can be judged only
  // after the last word.
  EXPECT_FALSE(Parse("train=no;init=given").train);
  EXPECT_EQ(Parse("train=no init=given").init, KmeansInit::kGiven);
  EXPECT_TRUE(Parse("train=yes").train);
  EXPECT_EQ(Parse("space=rgb").space, KmeansSpace::kRgb);
  EXPECT_EQ(Parse("space=lab").space, KmeansSpace::kLab);
  EXPECT_TRUE(Parse("space=rgb").given);  // the default written out is still an option run

  o = Parse("sample=0.25");
  EXPECT_TRUE(o.hasSample);
  // 0.25, 0.5 and 1.0 are exact in binary, so these values can be compared without a tolerance.
  EXPECT_EQ(o.sampleFraction, 0.25);
  // A count of 0 beside hasSample marks the fraction form.
  EXPECT_EQ(o.sampleCount, 0);
  // A point or an exponent makes the value a fraction: 1.0 is the whole map, while a bare 1 is a
  // single pixel.
  EXPECT_EQ(Parse("sample=1.0").sampleFraction, 1.0);
  EXPECT_EQ(Parse("sample=.5").sampleFraction, 0.5);
  EXPECT_EQ(Parse("sample=25e-2").sampleFraction, 0.25);
  // Digits alone are a pixel count, 1 included.
  o = Parse("sample=1");
  EXPECT_EQ(o.sampleCount, 1);
  EXPECT_EQ(Parse("sample=1000000").sampleCount, 1000000);

  o = Parse("nodata=0,255,7");
  EXPECT_TRUE(o.hasNodata);
  EXPECT_EQ(o.nodata[0], 0);
  EXPECT_EQ(o.nodata[1], 255);
  EXPECT_EQ(o.nodata[2], 7);

  // A tolerance of 0 is a setting of its own, so hasTol has to tell that one was given, not the
  // value of tol.
  o = Parse("tol=0");
  EXPECT_TRUE(o.hasTol);
  EXPECT_EQ(o.tol, 0.0f);
  EXPECT_EQ(Parse("tol=0.5").tol, 0.5f);
  EXPECT_EQ(Parse("tol=2.").tol, 2.0f);
}

TEST(KmeansOptionsParse, WordsAreSeparatedByBlanksOrSemicolons) {
  // Separators lead, trail and come in mixed runs here. A run such as " ;; " must not yield an
  // empty word, which would be refused.
  const KmeansOptions o = Parse("  seed=7;init=kmeans++\tspace=lab ;; sample=100\r\nnodata=1,2,3 tol=0.25;");
  EXPECT_TRUE(o.hasSeed && o.hasSample && o.hasNodata && o.hasTol);
  EXPECT_EQ(o.seed, 7u);
  EXPECT_EQ(o.init, KmeansInit::kPlusPlus);
  EXPECT_EQ(o.space, KmeansSpace::kLab);
  EXPECT_EQ(o.sampleCount, 100);
  EXPECT_EQ(o.nodata[2], 3);
  EXPECT_EQ(o.tol, 0.25f);
}

TEST(KmeansOptionsParse, RefusedWordsNameTheirKey) {
  // key is the part of the refused word before its "=", or the whole word if it has none, spelled
  // as in the text: "Seed=1" reports "Seed".
  struct Case {
    const char* text;
    const char* key;
  } cases[] = {
      {"colour=red", "colour"},        // unknown key
      {"Seed=1", "Seed"},              // keys are lower case
      {"seed", "seed"},                // no "=": the whole word
      {"kmeans++", "kmeans++"},        //
      {"=5", ""},                      // no key
      {"seed=", "seed"},               // no value
      {"seed=0", "seed"},              // out of range
      {"seed=4294967296", "seed"},     //
      {"seed=-1", "seed"},             // no sign
      {"seed=+1", "seed"},             //
      {"seed=12x", "seed"},            //
      {"seed=0x10", "seed"},           //
      {"init=kmeans", "init"},         //
      {"init=KMEANS++", "init"},       //
      {"space=hsv", "space"},          //
      {"space=Lab", "space"},          //
      {"sample=0", "sample"},          // a count of none
      {"sample=0.0", "sample"},        // fractions in (0, 1]
      {"sample=1.5", "sample"},        //
      {"sample=-0.5", "sample"},       //
      {"sample=50%", "sample"},        //
      {"sample=1e400", "sample"},      //
      {"sample=0,5", "sample"},        // the decimal point is a point
      {"nodata=1,2", "nodata"},        //
      {"nodata=1,2,3,4", "nodata"},    //
      {"nodata=1,,3", "nodata"},       //
      {"nodata=256,0,0", "nodata"},    //
      {"nodata=-1,0,0", "nodata"},     //
      {"nodata=a,b,c", "nodata"},      //
      {"tol=-1", "tol"},               //
      {"tol=nan", "tol"},              //
      {"tol=inf", "tol"},              //
      {"tol=1e39", "tol"},             // no float holds it
      {"tol=.", "tol"},                //
      {"tol=1e", "tol"},               //
      {"seed=1 seed=2", "seed"},       // twice
      {"init=random init=kmeans++", "init"},
      {"seed=5 tol=0.1 bogus=1", "bogus"},  // the first refused word counts
      {"tol=x bogus=1", "tol"},
      {"init=Given", "init"},          //
      {"train=No", "train"},           //
      {"train=0", "train"},            //
      {"train=", "train"},             //
      {"train=no", "train"},           // without init=given
      {"init=kmeans++ train=no", "train"},
      {"train=no init=random", "train"},
      {"init=given train=no train=no", "train"},  // twice
      {"train=no init=given bogus=1", "bogus"},  // a refused word before the check of the pair
  };
  for (const Case& c : cases) {
    KmeansOptions o;
    // No case sets the seed to 99. In "seed=5 tol=0.1 bogus=1" the seed is valid and comes before
    // the refused word, so 99 survives only if nothing is stored until the whole text has been
    // accepted.
    o.seed = 99;
    std::string bad;
    EXPECT_FALSE(ParseKmeansOptions(c.text, &o, &bad)) << c.text;
    EXPECT_EQ(bad, c.key) << c.text;
    EXPECT_EQ(o.seed, 99u) << c.text << ": options changed by a refused text";
  }
}

TEST(KmeansOptionsParse, SampleSizeOfAMap) {
  KmeansOptions o;
  EXPECT_EQ(vantrel::SampleSize(o, 1000), 1000);  // no sample: every pixel
  o = Parse("sample=0.25");
  EXPECT_EQ(vantrel::SampleSize(o, 1000), 250);
  // A quarter of 1003 is 250.75, which gives 250.
  EXPECT_EQ(vantrel::SampleSize(o, 1003), 250);  // rounded down
  // A quarter of 3 is 0.75 and would round down to 0, so the lower limit lifts it to 1.
  EXPECT_EQ(vantrel::SampleSize(o, 3), 1);       // at least one
  EXPECT_EQ(vantrel::SampleSize(Parse("sample=1.0"), 1003), 1003);
  // A count is taken as it is as long as the map has that many pixels.
  EXPECT_EQ(vantrel::SampleSize(Parse("sample=400"), 1000), 400);
  EXPECT_EQ(vantrel::SampleSize(Parse("sample=4000"), 1000), 1000);  // never more than the map
}

TEST(KmeansNodata, MaskValue65535IsNoDataBelow65535Centroids) {
  // 65534 centroids use the indices 0 to 65533, so 65535 cannot be a cluster and is free to mark
  // no data. With 65536 centroids it is the last cluster's own index.
  EXPECT_TRUE(vantrel::IsNodataIndex(65535, 65534));
  EXPECT_FALSE(vantrel::IsNodataIndex(65535, 65535));  // there it is the count, invalid
  EXPECT_TRUE(vantrel::IsNodataIndex(65535, 2));
  EXPECT_FALSE(vantrel::IsNodataIndex(65535, 65536));  // there it is a cluster
  EXPECT_FALSE(vantrel::IsNodataIndex(65534, 65535));
  EXPECT_FALSE(vantrel::IsNodataIndex(0, 2));
  const uint8_t nodata[3] = {10, 20, 30};
  // The fourth byte of same must play no part in the comparison. other differs by one in its last
  // channel alone, so a check that stopped after two channels would be caught.
  const uint8_t same[4] = {10, 20, 30, 99}, other[3] = {10, 20, 31};
  EXPECT_TRUE(vantrel::IsNodataColour(same, nodata));
  EXPECT_FALSE(vantrel::IsNodataColour(other, nodata));
}

}  // namespace
