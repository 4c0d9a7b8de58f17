// The options of one k-means call, as a script gives them in the hOptions
// string: "key=value" words separated by blanks or semicolons. A call without
// options (no string, or a string without words) runs exactly as it always
// has; any word makes it an option run.
#pragma once

#include <cstdint>
#include <string>

namespace vantrel {

enum class KmeansInit { kRandom, kPlusPlus, kGiven };
enum class KmeansSpace { kRgb, kLab };

struct KmeansOptions {
  bool given = false;  // at least one word

  bool hasSeed = false;  // seed=1..4294967295: a generator of the call's own
  uint32_t seed = 0;

  // init=random|kmeans++|given; given: the passes start from the centroids
  // the caller's buffer holds.
  KmeansInit init = KmeansInit::kRandom;
  // train=yes|no; no (only with init=given): no passes, every pixel labelled
  // with its nearest given centroid, the buffer left as it is.
  bool train = true;
  KmeansSpace space = KmeansSpace::kRgb;  // space=rgb|lab

  // sample=FRACTION (with a point, in (0, 1]) or sample=COUNT (digits, >= 1).
  bool hasSample = false;
  double sampleFraction = 0.0;  // when sampleCount is 0
  int64_t sampleCount = 0;

  bool hasNodata = false;  // nodata=R,G,B
  uint8_t nodata[3] = {0, 0, 0};

  bool hasTol = false;  // tol=FLOAT >= 0
  float tol = 0.0f;
};

// Reads the options of text (null: none). False when a word is refused: an
// unknown key, a word without "=", a malformed or out-of-range value, or a
// key given twice, or train=no without init=given; *badKey is then the
// word's key (the whole word when it has no "="). *out is left as it was on
// failure.
bool ParseKmeansOptions(const char* text, KmeansOptions* out, std::string* badKey);

// The pixels a sample of N takes: the count given, or the fraction of N
// (rounded down, at least 1), never more than N. N itself without a sample.
int64_t SampleSize(const KmeansOptions& o, int64_t N);

}  // namespace vantrel
