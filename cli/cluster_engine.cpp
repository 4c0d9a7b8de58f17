/*
 * Runs the module's smoothing and k-means functions on pixel arrays by way of host variables.
 * Start has to succeed first, because it binds the module and creates the four map variables that
 * later operations reuse. An operation loads its pixels with SetPixels, passes handles to Call,
 * and copies the results into the caller's vectors; buffers and option strings live only for that
 * operation. The maps and the collected reports are shared, so operations must run one after
 * another, and nothing in the maps may be relied on once the next one starts.
 */
#include "cli/cluster_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "cli/kmeans_table_room.h"
#include "cli/platform.h"

namespace qorvane {

// Rows of margin needed on either side of a strip: conical with size 2 gives ceil(4) + 1 = 5, and
// no smoothing needs none.
int32_t Smoothing::Reach() const {
  if (mode < 0) return 0;
  // The filter's half-width (ceil of S, 2 S or 3 S) and one row more, which
  // costs nothing and keeps any rounding of the reach on the safe side.
  const double factor = mode == 2 ? 2.0 : mode == 3 ? 3.0 : 1.0;
  return static_cast<int32_t>(std::ceil(factor * static_cast<double>(size))) + 1;
}

// Turning the other separators into blanks lets stream extraction do the splitting, so repeated
// ones give no empty words: "space=lab;;seed=7" gives two words. Commas stay inside a word, as
// nodata=R,G,B needs.
std::vector<std::string> OptionWords(const std::string& text) {
  std::string t = text;
  for (char& c : t) {
    if (c == ';' || c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  std::istringstream in(t);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Keeps only what affects the distance: "seed=7;space=lab" becomes "space=lab init=given
// train=no". The user's own init and train words are dropped too, so neither key appears twice.
std::string LabelOptions(const std::string& userOptions) {
  std::string out;
  for (const std::string& word : OptionWords(userOptions)) {
    const std::string key = word.substr(0, word.find('='));
    if (key == "space" || key == "nodata") out += word + " ";
  }
  return out + "init=given train=no";
}

bool ClusterEngine::Start(const std::string& plugin, uint64_t memoryLimit, std::string* error) {
  // The sink captures this, so the engine must stay at the same address for as long as the host
  // can report. Setting it before the load also collects what the module says while loading.
  host_.SetReportSink([this](const std::string& text) { reports_.push_back(text); });
  // Zero leaves the host's own setting alone; Train then works out a default limit from the
  // machine's memory.
  if (memoryLimit != 0) host_.SetMemoryLimit(memoryLimit);
  memoryLimit_ = memoryLimit;
  if (!host_.LoadModule(plugin, error)) {
    *error = "cannot load the module '" + plugin + "': " + *error;
    return false;
  }
  if (!host_.BindModule(error)) {
    *error = "cannot bind the module '" + plugin + "': " + *error;
    return false;
  }
  in_ = host_.CreateVar(QT_MAP);
  out_ = host_.CreateVar(QT_MAP);
  mask_ = host_.CreateVar(QT_MAP);
  image_ = host_.CreateVar(QT_MAP);
  return true;
}

// Replaces the map's contents, whatever size it had before. rgb must hold w * h * 3 bytes, rows
// packed without padding.
bool ClusterEngine::SetPixels(QHANDLE map, int32_t w, int32_t h, const uint8_t* rgb, std::string* error) {
  host_.FreeMap(map);
  if (!host_.InitMap(map, w, h, QM_RGB) || !host_.WriteRows(map, 0, h, rgb)) {
    *error = "the host cannot hold a map of " + std::to_string(w) + " x " + std::to_string(h) + " pixels";
    return false;
  }
  return true;
}

// args must follow the prototype's order. Only their number is compared with it; the setter is
// picked by the type each Arg states, so a wrong type is not caught here. Success means that the
// function ran and also returned true.
bool ClusterEngine::Call(const std::string& function, const std::vector<Arg>& args, std::string* error) {
  const QHANDLE list = host_.NewArgList(function);
  if (list == 0 || host_.ListSize(list) != args.size()) {
    if (list != 0) host_.DeleteVar(list);
    *error = "the module has no function " + function + " of the arguments this command gives";
    return false;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const QHANDLE item = host_.ListItem(list, i);
    switch (args[i].type) {
      case QT_VARHANDLE:
        host_.SetHandle(item, static_cast<QHANDLE>(args[i].value));
        break;
      case QT_INT:
        host_.SetInt(item, static_cast<int32_t>(args[i].value));
        break;
      case QT_FLOAT:
        host_.SetFloat(item, args[i].f);
        break;
      default:
        host_.SetFlags(item, static_cast<uint32_t>(args[i].value));
    }
  }
  // Without this, messages of an earlier call would turn up in this call's error.
  reports_.clear();
  QHANDLE rval = 0;
  bool result = false;
  const bool ran = host_.Execute(function, list, &rval) && host_.GetBool(rval, &result);
  if (rval != 0) host_.DeleteVar(rval);
  host_.DeleteVar(list);
  if (ran && result) return true;
  std::string why;
  for (const std::string& r : reports_) {
    std::string line = r;
    // Makes a report of several lines fit a one-line error; separate reports are joined with "; ".
    for (size_t at; (at = line.find("\r\n")) != std::string::npos;) line.replace(at, 2, " ");
    why += (why.empty() ? "" : "; ") + line;
  }
  *error = function + " failed" + (why.empty() ? std::string() : ": " + why);
  return false;
}

namespace {

// Widens a handle to Arg's 64-bit value; Call casts it back.
int64_t H(QHANDLE h) { return static_cast<int64_t>(h); }

}  // namespace

// Needs ya <= y0 <= y1 <= yb. The margin rows give pixels at the core's edge their real neighbours
// and are then dropped: with rows 95 to 205 and a core of 100 to 200, the map has 110 rows and
// rows 5 to 104 of it are returned.
bool ClusterEngine::Smooth(const Smoothing& s, int32_t w, int32_t ya, int32_t yb, int32_t y0, int32_t y1,
                           const std::vector<uint8_t>& rows, std::vector<uint8_t>* smoothed, std::string* error) {
  const size_t rowBytes = size_t(w) * 3;
  // Without smoothing the core is cut straight out of the input, and neither the host nor the
  // module is involved.
  if (s.mode < 0) {
    smoothed->assign(rows.begin() + static_cast<ptrdiff_t>(size_t(y0 - ya) * rowBytes),
                     rows.begin() + static_cast<ptrdiff_t>(size_t(y1 - ya) * rowBytes));
    return true;
  }
  if (!SetPixels(in_, w, yb - ya, rows.data(), error)) return false;
  host_.FreeMap(out_);
  if (!Call("calc.RGB.SmoothEx",
            {{QT_VARHANDLE, H(in_), 0}, {QT_VARHANDLE, H(out_), 0}, {QT_INT, s.mode, 0}, {QT_FLOAT, 0, s.size},
             {QT_FLAGS, 0, 0}},
            error)) {
    return false;
  }
  smoothed->resize(size_t(y1 - y0) * rowBytes);
  if (!host_.ReadRows(out_, y0 - ya, y1 - y0, smoothed->data())) {
    *error = "cannot read the smoothed rows back";
    return false;
  }
  return true;
}

namespace {

// A mosaic of w x h (w * h == n, rows of w pixels: the sample's pixels in
// their order) in tiles of *edge that pads the pixels by a quarter at most;
// false when n has no such shape.
bool MosaicShape(int64_t n, int32_t* w, int32_t* h, int32_t* edge) {
  // Walking down from the square root finds the widest divisor that is no larger than the height,
  // the shape nearest a square. A prime n ends at 1, narrower than the smallest tile, and so has
  // no mosaic.
  int64_t across = static_cast<int64_t>(std::sqrt(static_cast<double>(n)));
  while (across > 1 && n % across != 0) --across;
  const int64_t down = n / across;
  // Larger edges are tried first. For n = 1000000 the shape is 1000 x 1000; an edge of 512 pads it
  // to 1024 x 1024 = 1048576 pixels, within the 1250000 allowed, so 512 is taken.
  for (int64_t T = 512; T >= 16; T /= 2) {
    if (T > across) continue;
    const int64_t padded = (across + T - 1) / T * T * ((down + T - 1) / T * T);
    if (padded <= n + n / 4 && down <= INT32_MAX) {
      *w = static_cast<int32_t>(across);
      *h = static_cast<int32_t>(down);
      *edge = static_cast<int32_t>(T);
      return true;
    }
  }
  return false;
}

}  // namespace

// The sample normally goes over as a map one row high, since its pixels have no layout of their
// own. *centroids changes only on success.
bool ClusterEngine::Train(const std::vector<uint8_t>& sample, int32_t K, int32_t passes, const std::string& options,
                          std::vector<float>* centroids, std::string* error) {
  const int32_t n = static_cast<int32_t>(sample.size() / 3);
  if (n < 1) {
    *error = "the collection has no pixels with data to train on";
    return false;
  }
  // Without options the module builds a colour table of its own for a
  // sample held in one block (cli/kmeans_table_room.h). Where it could pass
  // the limit (this command's default where none is given) beside the sample
  // and its maps, the sample goes over as a mosaic of the same pixels in the
  // same order, which the module clusters without a table to the same
  // centroids.
  const uint64_t limit =
      memoryLimit_ != 0 ? memoryLimit_ : std::min<uint64_t>(PhysicalMemoryBytes() / 4, uint64_t(4) << 30);
  // 3 bytes a pixel for the sample, 3 for its map and 2 for the mask.
  const uint64_t held = uint64_t(n) * 8;  // the sample as gathered, its map and the mask
  const uint64_t table = KmeansTableBytes(n);
  int32_t w = 0, h = 0, edge = 0;
  // MosaicShape is tested last because it searches for divisors and sets w, h and edge. When it
  // finds no shape, the sample goes over as a single row even though the estimate passes the
  // limit.
  if (OptionWords(options).empty() && limit != 0 && KmeansTablePays(K, passes, n) && held + table > limit &&
      MosaicShape(n, &w, &h, &edge)) {
    std::fprintf(stderr,
                 "qorvane: cluster: the sample of %d pixels is trained on as a mosaic of %d x %d to leave room for "
                 "k-means' colour table: up to %s beside %s of the sample and its maps, past the %s memory limit\n",
                 n, w, h, MiBText(table).c_str(), MiBText(held).c_str(), MiBText(limit).c_str());
    host_.FreeMap(in_);
    if (!host_.InitMap(in_, w, h, QM_RGB, edge) || !host_.WriteRows(in_, 0, h, sample.data())) {
      *error = "the host cannot hold a map of " + std::to_string(w) + " x " + std::to_string(h) + " pixels";
      return false;
    }
  } else if (!SetPixels(in_, n, 1, sample.data(), error)) {
    return false;
  }
  host_.FreeMap(mask_);
  const QHANDLE cent = host_.CreateVar(QT_BUFFER);
  // A zero handle tells the module that there are no options.
  QHANDLE opts = 0;
  if (!options.empty()) {
    opts = host_.CreateVar(QT_STRING);
    host_.SetText(opts, options);
  }
  bool ok = Call("calc.Vantrel.KmeansRGB",
                 {{QT_VARHANDLE, H(in_), 0}, {QT_VARHANDLE, H(mask_), 0}, {QT_INT, K, 0}, {QT_INT, passes, 0},
                  {QT_VARHANDLE, H(cent), 0}, {QT_FLAGS, 0, 0}, {QT_VARHANDLE, H(opts), 0}},
                 error);
  // The copy below reads K * 3 floats through a raw pointer, so the count and the item type must
  // be confirmed first.
  if (ok && (host_.BufferItems(cent) != K || host_.BufferItemType(cent) != QB_RGBF)) {
    *error = "calc.Vantrel.KmeansRGB left no centroid buffer of " + std::to_string(K) + " colours";
    ok = false;
  }
  if (ok) {
    const float* f = static_cast<const float*>(host_.BufferData(cent));
    // f points into the host's buffer, so the copy has to be made before cent is deleted.
    centroids->assign(f, f + size_t(K) * 3);
  }
  host_.DeleteVar(cent);
  if (opts != 0) host_.DeleteVar(opts);
  return ok;
}

// Tries the words out on two pixels whose colours equal the two given centroids. Only a report of
// an invalid option counts as a refusal; if the k-means call fails for another reason, the result
// is still true.
bool ClusterEngine::CheckOptions(const std::string& words, std::string* error) {
  std::string text;
  for (const std::string& w : OptionWords(words)) {
    // A user's init would collide with the init=given added below: "init=kmeans++ space=lab" is
    // checked as "space=lab init=given train=no".
    if (w.substr(0, w.find('=')) != "init") text += w + " ";
  }
  text += "init=given train=no";
  const uint8_t two[6] = {10, 20, 30, 200, 100, 50};
  if (!SetPixels(in_, 2, 1, two, error)) return false;
  host_.FreeMap(mask_);
  const QHANDLE cent = host_.CreateVar(QT_BUFFER), opts = host_.CreateVar(QT_STRING);
  host_.SetText(opts, text);
  const float given[6] = {10, 20, 30, 200, 100, 50};
  bool ok = host_.InitBuffer(cent, 2, QB_RGBF);
  if (ok) std::memcpy(host_.BufferData(cent), given, sizeof given);
  std::string why;
  ok = ok && Call("calc.Vantrel.KmeansRGB",
                  {{QT_VARHANDLE, H(in_), 0}, {QT_VARHANDLE, H(mask_), 0}, {QT_INT, 2, 0}, {QT_INT, 2, 0},
                   {QT_VARHANDLE, H(cent), 0}, {QT_FLAGS, 0, 0}, {QT_VARHANDLE, H(opts), 0}},
                  &why);
  host_.DeleteVar(cent);
  host_.DeleteVar(opts);
  if (!ok && why.find("invalid option") != std::string::npos) {
    // Cuts off the "... failed: " that Call puts in front, leaving the module's own words.
    const size_t at = why.find("invalid option");
    *error = why.substr(at);
    return false;
  }
  return true;
}

// Works in a fixed order: k-means writes the labels into mask_, pixels without data are blanked
// there, and only then are the unsmoothed colours counted over that mask. classes may already be
// filled when a later step fails, so use it only after true.
bool ClusterEngine::Label(const std::vector<uint8_t>& smoothed, const std::vector<uint8_t>& original,
                          const std::vector<uint8_t>& valid, int32_t w, int32_t h, const std::vector<float>& centroids,
                          int32_t passes, const std::string& options, std::vector<uint16_t>* classes,
                          ClassStats* stats, std::string* error) {
  const int32_t K = static_cast<int32_t>(centroids.size() / 3);
  if (!SetPixels(in_, w, h, smoothed.data(), error)) return false;
  host_.FreeMap(mask_);
  const QHANDLE cent = host_.CreateVar(QT_BUFFER), opts = host_.CreateVar(QT_STRING);
  const QHANDLE means = host_.CreateVar(QT_BUFFER), counts = host_.CreateVar(QT_BUFFER);
  host_.SetText(opts, options);
  bool ok = host_.InitBuffer(cent, K, QB_RGBF);
  // The buffer is sized for K colours but the copy takes the whole vector, so centroids must hold
  // complete triples.
  if (ok) std::memcpy(host_.BufferData(cent), centroids.data(), centroids.size() * sizeof(float));
  ok = ok && Call("calc.Vantrel.KmeansRGB",
                  {{QT_VARHANDLE, H(in_), 0}, {QT_VARHANDLE, H(mask_), 0}, {QT_INT, K, 0}, {QT_INT, passes, 0},
                   {QT_VARHANDLE, H(cent), 0}, {QT_FLAGS, 0, 0}, {QT_VARHANDLE, H(opts), 0}},
                  error);
  const size_t n = size_t(w) * size_t(h);
  if (ok) {
    classes->resize(n);
    std::vector<uint8_t> bytes(n * 2);
    ok = host_.ReadRows(mask_, 0, h, bytes.data());
    bool changed = false;
    for (size_t i = 0; ok && i < n; ++i) {
      // Mask values are read low byte first: 0x34, 0x12 is class 0x1234 = 4660.
      uint16_t v = uint16_t(bytes[i * 2] | (uint16_t(bytes[i * 2 + 1]) << 8));
      // Changes both copies, v for the caller and the bytes for the host. A pixel already at 65535
      // is no change, which spares the write when nothing differs.
      if (!valid.empty() && valid[i] == 0 && v != 65535) {
        v = 65535;
        bytes[i * 2] = bytes[i * 2 + 1] = 0xFF;
        changed = true;
      }
      (*classes)[i] = v;
    }
    // Has to precede the integration, which reads mask_: otherwise pixels without data would enter
    // the counts and means.
    if (ok && changed) ok = host_.WriteRows(mask_, 0, h, bytes.data());
    if (!ok) *error = "cannot read the class mask back";
  }
  // The labels came from smoothed colours; loading the originals here makes the means those of the
  // real pixels.
  ok = ok && SetPixels(image_, w, h, original.data(), error);
  ok = ok && Call("calc.Vantrel.IntegrateCentroidsRGB",
                  {{QT_VARHANDLE, H(image_), 0}, {QT_VARHANDLE, H(mask_), 0}, {QT_VARHANDLE, 0, 0},
                   {QT_VARHANDLE, H(means), 0}, {QT_VARHANDLE, H(counts), 0}, {QT_INT, K, 0}, {QT_FLAGS, 0, 0}},
                  error);
  if (ok && (host_.BufferItems(means) != K || host_.BufferItems(counts) != K)) {
    *error = "calc.Vantrel.IntegrateCentroidsRGB left no buffers of " + std::to_string(K) + " classes";
    ok = false;
  }
  if (ok) {
    const float* m = static_cast<const float*>(host_.BufferData(means));
    const int64_t* c = static_cast<const int64_t*>(host_.BufferData(counts));
    stats->means.assign(m, m + size_t(K) * 3);
    stats->counts.assign(c, c + K);
  }
  // Reached after success and failure alike once the variables exist, and only after the results
  // have been copied out.
  for (QHANDLE v : {cent, opts, means, counts}) host_.DeleteVar(v);
  return ok;
}

}  // namespace qorvane
