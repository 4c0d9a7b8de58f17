// The farmland generator. Everything is integer arithmetic on fixed sizes in
// pixels, so that the picture is the same bit for bit wherever it is built:
// hashed lattice noise instead of a library generator, squared distances
// instead of square roots.
#include "sample/aerial.h"

#include <algorithm>
#include <cstdlib>

namespace {

// ---------------------------------------------------------------- randomness

uint32_t Mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

uint32_t Hash2(int32_t x, int32_t y, uint32_t seed) {
  return Mix(uint32_t(x) * 0x8DA6B343u ^ Mix(uint32_t(y) * 0xD8163841u ^ seed * 0xCB1AB31Fu));
}

// A small sequential generator for the layout (positions, sizes, kinds).
class Rng {
 public:
  explicit Rng(uint32_t seed) : state_(Mix(seed ^ 0xA511E9B3u) | 1u) {}
  uint32_t Next() {
    state_ += 0x9E3779B9u;
    return Mix(state_);
  }
  // lo..hi inclusive.
  int Range(int lo, int hi) { return lo + int(Next() % uint32_t(hi - lo + 1)); }

 private:
  uint32_t state_;
};

int FloorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Value noise on a lattice of `cell` pixels: 0..255, smooth between lattice points.
int Noise(int x, int y, int cell, uint32_t seed) {
  const int gx = FloorDiv(x, cell), gy = FloorDiv(y, cell);
  const int fx = ((x - gx * cell) << 8) / cell, fy = ((y - gy * cell) << 8) / cell;
  const int sx = (fx * fx * (768 - 2 * fx)) >> 16;  // smoothstep, 0..256
  const int sy = (fy * fy * (768 - 2 * fy)) >> 16;
  const int a = int(Hash2(gx, gy, seed) & 255), b = int(Hash2(gx + 1, gy, seed) & 255);
  const int c = int(Hash2(gx, gy + 1, seed) & 255), d = int(Hash2(gx + 1, gy + 1, seed) & 255);
  const int top = a * 256 + (b - a) * sx;
  const int bottom = c * 256 + (d - c) * sx;
  return (top * 256 + (bottom - top) * sy) >> 16;
}

// Four octaves, the coarsest of `cell` pixels: 0..255, mostly near the middle.
int Fractal(int x, int y, int cell, uint32_t seed) {
  int sum = 0, weight = 8, total = 0;
  for (int octave = 0; octave < 4 && cell >= 2; ++octave) {
    sum += weight * Noise(x, y, cell, seed + uint32_t(octave) * 7919u);
    total += weight;
    weight /= 2;
    cell /= 2;
  }
  return total ? sum / total : 128;
}

struct Rgb {
  int r, g, b;
};

Rgb Shade(Rgb c, int percent) { return {c.r * percent / 100, c.g * percent / 100, c.b * percent / 100}; }
Rgb Add(Rgb c, int v) { return {c.r + v, c.g + v, c.b + v}; }
Rgb Blend(Rgb a, Rgb b, int t256) {
  return {a.r + (b.r - a.r) * t256 / 256, a.g + (b.g - a.g) * t256 / 256, a.b + (b.b - a.b) * t256 / 256};
}

// ---------------------------------------------------------------- the layout

enum class Crop { kWheat, kYoungGreen, kPasture, kPloughed, kStubble, kDarkCrop, kRapeseed, kWood };

struct Field {
  int sx, sy;  // the seed point of the field's cell, in the turned frame of the grid
  Crop crop;
  Rgb colour;
  int dx, dy, period, depth;  // rows of the crop: direction, spacing, contrast
};

struct Segment {
  int ax, ay, bx, by;
};

struct Road {
  std::vector<Segment> segments;
  int halfWidth;
  Rgb colour;
};

struct Building {
  int x0, y0, x1, y1;
  Rgb roof;
};

// Squared distance from a point to a segment, in pixels squared.
int64_t DistanceSq(const Segment& s, int px, int py) {
  const int64_t dx = s.bx - s.ax, dy = s.by - s.ay;
  const int64_t qx = px - s.ax, qy = py - s.ay;
  const int64_t len = dx * dx + dy * dy;
  const int64_t t = qx * dx + qy * dy;
  if (len == 0 || t <= 0) return qx * qx + qy * qy;
  if (t >= len) {
    const int64_t rx = px - s.bx, ry = py - s.by;
    return rx * rx + ry * ry;
  }
  const int64_t cross = qx * dy - qy * dx;
  return cross * cross / len;
}

Crop PickCrop(uint32_t r) {
  static const Crop kCrops[] = {Crop::kWheat,    Crop::kWheat,    Crop::kYoungGreen, Crop::kYoungGreen,
                                Crop::kPasture,  Crop::kPasture,  Crop::kPasture,    Crop::kPloughed,
                                Crop::kPloughed, Crop::kStubble,  Crop::kDarkCrop,   Crop::kDarkCrop,
                                Crop::kRapeseed, Crop::kWood,     Crop::kWood,       Crop::kStubble};
  return kCrops[r % 16];
}

Rgb CropColour(Crop c) {
  switch (c) {
    case Crop::kWheat: return {196, 170, 98};
    case Crop::kYoungGreen: return {118, 150, 66};
    case Crop::kPasture: return {92, 122, 56};
    case Crop::kPloughed: return {118, 88, 62};
    case Crop::kStubble: return {178, 156, 116};
    case Crop::kDarkCrop: return {66, 98, 44};
    case Crop::kRapeseed: return {206, 192, 72};
    case Crop::kWood: return {46, 70, 36};
  }
  return {128, 128, 128};
}

// Tree crowns: blobs of a few pixels, lit on one side, dark gaps between.
Rgb Woodland(int x, int y, uint32_t seed) {
  const int crown = (Noise(x, y, 7, seed + 11) * 2 + Noise(x, y, 3, seed + 12)) / 3;
  const int lit = Noise(x - 2, y - 2, 7, seed + 11);  // the sunny side of a crown
  const int kind = Noise(x, y, 90, seed + 13);       // darker conifers, lighter broadleaves
  Rgb dark = {28, 46, 26}, light = {70, 98, 46};
  if (kind > 150) {
    dark = {36, 58, 28};
    light = {90, 118, 54};
  }
  Rgb c = Blend(dark, light, std::min(256, crown * 3 / 2));
  if (lit > crown + 20) c = Add(c, 10);
  if (crown < 80) c = Shade(c, 70);
  return c;
}

class Landscape {
 public:
  Landscape(int w, int h, uint32_t seed) : w_(w), h_(h), seed_(Mix(seed + 0x51ED27u)) {
    Rng rng(seed);
    MakeFields(&rng);
    MakeRiver(&rng);
    MakeRoads(&rng);
    MakeLake(&rng);
    MakeFarmsteads(&rng);
  }

  Rgb Pixel(int x, int y) const {
    Rgb c = Ground(x, y);
    // Water and its banks cover the ground; roads and houses cover everything.
    c = Water(x, y, c);
    c = Roads(x, y, c);
    c = Buildings(x, y, c);
    // A little less colour than paint: a photograph taken through haze.
    const int grey = (c.r * 30 + c.g * 59 + c.b * 11) / 100;
    c = {grey + (c.r - grey) * 82 / 100, grey + (c.g - grey) * 82 / 100, grey + (c.b - grey) * 82 / 100};
    // Light that varies over the scene, and the grain of a photograph.
    const int light = (Fractal(x, y, 256, seed_ + 900) - 128) / 10;
    const int grain = int(Hash2(x, y, seed_ + 901) % 11) - 5;
    return Add(c, light + grain);
  }

 private:
  static constexpr int kCellU = 150, kCellV = 96;  // the mean size of a field

  // Fields: cells around jittered points of a grid, stretched along its
  // first axis and turned by a small angle, so that most come out as
  // irregular four-sided plots of land.
  void MakeFields(Rng* rng) {
    static const int kTurns[][2] = {{100, 0}, {99, 12}, {97, 24}, {99, -14}, {96, -28}, {98, 18}};
    const int* turn = kTurns[rng->Range(0, 5)];
    cos_ = turn[0];
    sin_ = turn[1];
    int umin = INT32_MAX, umax = INT32_MIN, vmin = INT32_MAX, vmax = INT32_MIN;
    for (int corner = 0; corner < 4; ++corner) {
      int u = 0, v = 0;
      ToField(corner & 1 ? w_ : 0, corner & 2 ? h_ : 0, &u, &v);
      umin = std::min(umin, u);
      umax = std::max(umax, u);
      vmin = std::min(vmin, v);
      vmax = std::max(vmax, v);
    }
    u0_ = umin - kCellU;
    v0_ = vmin - kCellV;
    cols_ = (umax - umin) / kCellU + 3;
    rows_ = (vmax - vmin) / kCellV + 3;
    static const int kDirs[][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}, {2, 1}, {1, 2}, {2, -1}, {1, -2}};
    fields_.resize(size_t(cols_) * size_t(rows_));
    for (int j = 0; j < rows_; ++j) {
      for (int i = 0; i < cols_; ++i) {
        Field& f = fields_[size_t(j) * size_t(cols_) + size_t(i)];
        f.sx = u0_ + i * kCellU + rng->Range(kCellU * 3 / 10, kCellU * 7 / 10);
        f.sy = v0_ + j * kCellV + rng->Range(kCellV / 4, kCellV * 3 / 4);
        f.crop = PickCrop(rng->Next());
        const Rgb base = CropColour(f.crop);
        f.colour = {base.r + rng->Range(-10, 10), base.g + rng->Range(-10, 10), base.b + rng->Range(-8, 8)};
        const int* d = kDirs[rng->Range(0, 7)];
        f.dx = d[0];
        f.dy = d[1];
        f.period = rng->Range(5, 9) * (d[0] * d[0] + d[1] * d[1] > 1 ? 2 : 1);
        switch (f.crop) {
          case Crop::kPloughed: f.depth = 14; break;
          case Crop::kWheat:
          case Crop::kStubble:
          case Crop::kRapeseed: f.depth = 7; break;
          case Crop::kYoungGreen:
          case Crop::kDarkCrop: f.depth = 9; break;
          default: f.depth = 0;
        }
      }
    }
  }

  void ToField(int x, int y, int* u, int* v) const {
    *u = FloorDiv(x * cos_ - y * sin_, 100);
    *v = FloorDiv(x * sin_ + y * cos_, 100);
  }

  // The river winds across the picture from left to right.
  void MakeRiver(Rng* rng) {
    const int base = h_ * rng->Range(45, 70) / 100;
    const int tilt = rng->Range(-30, 30);  // percent of the width
    riverSeed_ = rng->Next();
    river_.resize(size_t(w_) + 2 * kReach);
    for (int x = -kReach; x < w_ + kReach; ++x) {
      const int meander = (Noise(x, 0, 420, riverSeed_) - 128) * h_ / 640 + (Noise(x, 0, 150, riverSeed_ + 1) - 128) * h_ / 2200;
      river_[size_t(x + kReach)] = base + (x - w_ / 2) * tilt / 100 + meander;
    }
  }

  // The lake goes where it keeps clear of the roads and the river; of a few
  // tries, the one farthest from them.
  void MakeLake(Rng* rng) {
    lakeRx_ = rng->Range(55, 95);
    lakeRy_ = rng->Range(40, 75);
    int64_t bestClearance = -1;
    for (int attempt = 0; attempt < 12; ++attempt) {
      const int x = rng->Range(w_ / 6, std::max(w_ / 6, w_ * 5 / 6));
      const int y = rng->Range(h_ / 8, std::max(h_ / 8, h_ * 7 / 8));
      const int64_t clearance = Clearance(x, y);
      if (clearance > bestClearance) {
        bestClearance = clearance;
        lakeX_ = x;
        lakeY_ = y;
      }
    }
  }

  // Squared distance from a point to the nearest road or river centre.
  int64_t Clearance(int x, int y) const {
    int64_t best = INT64_MAX;
    for (const Road& road : roads_)
      for (const Segment& s : road.segments) best = std::min(best, DistanceSq(s, x, y));
    for (int cx = -kReach; cx < w_ + kReach; cx += 4) {
      const int64_t dx = x - cx, dy = y - river_[size_t(cx + kReach)];
      best = std::min(best, dx * dx + dy * dy);
    }
    return best;
  }

  void MakeRoads(Rng* rng) {
    // A main road across the picture and a lane down it.
    Road main;
    main.halfWidth = 3;
    main.colour = {122, 120, 114};
    int px = -20, py = h_ * rng->Range(20, 80) / 100;
    for (int k = 1; k <= 4; ++k) {
      const int nx = (w_ + 40) * k / 4 - 20;
      const int ny = std::max(0, std::min(h_, py + rng->Range(-h_ / 6, h_ / 6)));
      main.segments.push_back({px, py, nx, ny});
      px = nx;
      py = ny;
    }
    roads_.push_back(main);
    Road lane;
    lane.halfWidth = 2;
    lane.colour = {176, 160, 128};
    px = w_ * rng->Range(25, 75) / 100;
    py = -20;
    for (int k = 1; k <= 3; ++k) {
      const int ny = (h_ + 40) * k / 3 - 20;
      const int nx = std::max(0, std::min(w_, px + rng->Range(-w_ / 8, w_ / 8)));
      lane.segments.push_back({px, py, nx, ny});
      px = nx;
      py = ny;
    }
    roads_.push_back(lane);
  }

  // Farmsteads: a few roofs beside the main road.
  void MakeFarmsteads(Rng* rng) {
    static const Rgb kRoofs[] = {{152, 72, 56}, {138, 136, 132}, {120, 60, 48}, {170, 150, 130}};
    const Road& road = roads_[0];
    for (int k = 0; k < 4; ++k) {
      const Segment& s = road.segments[size_t(rng->Range(0, int(road.segments.size()) - 1))];
      const int t = rng->Range(15, 85);
      const int side = rng->Range(0, 1) ? 1 : -1;
      const int cx = s.ax + (s.bx - s.ax) * t / 100;
      const int cy = s.ay + (s.by - s.ay) * t / 100 + side * rng->Range(22, 34);
      const int count = rng->Range(2, 4);
      for (int b = 0; b < count; ++b) {
        const int bw = rng->Range(8, 22), bh = rng->Range(7, 14);
        const int ox = cx + rng->Range(-24, 24), oy = cy + rng->Range(-10, 10) * side;
        const bool turn = rng->Range(0, 1) == 1;
        const int ww = turn ? bh : bw, hh = turn ? bw : bh;
        if (InWater(ox, oy, 30)) continue;
        buildings_.push_back({ox - ww / 2, oy - hh / 2, ox + ww / 2, oy + hh / 2, kRoofs[rng->Range(0, 3)]});
      }
    }
  }

  // True when a point is within `margin` pixels of the river or the lake.
  bool InWater(int x, int y, int margin) const {
    for (int cx = std::max(-kReach, x - margin); cx <= std::min(w_ + kReach - 1, x + margin); ++cx) {
      const int64_t dx = x - cx, dy = y - river_[size_t(cx + kReach)];
      if (dx * dx + dy * dy < int64_t(margin) * margin) return true;
    }
    const int64_t lx = std::abs(x - lakeX_), ly = std::abs(y - lakeY_);
    return lx < lakeRx_ + margin && ly < lakeRy_ + margin;
  }

  // The field, wood or hedgerow under a pixel.
  Rgb Ground(int x, int y) const {
    // Nearest and second-nearest field seeds in the turned frame.
    int u = 0, v = 0;
    ToField(x, y, &u, &v);
    const int gi = FloorDiv(u - u0_, kCellU), gj = FloorDiv(v - v0_, kCellV);
    int64_t best = INT64_MAX, second = INT64_MAX;
    int bestIndex = 0, secondIndex = 0;
    for (int j = gj - 1; j <= gj + 1; ++j) {
      for (int i = gi - 1; i <= gi + 1; ++i) {
        if (i < 0 || j < 0 || i >= cols_ || j >= rows_) continue;
        const int index = j * cols_ + i;
        const Field& f = fields_[size_t(index)];
        const int64_t dx = u - f.sx, dy = v - f.sy;
        const int64_t d = dx * dx + dy * dy;
        if (d < best) {
          second = best;
          secondIndex = bestIndex;
          best = d;
          bestIndex = index;
        } else if (d < second) {
          second = d;
          secondIndex = index;
        }
      }
    }
    const Field& f = fields_[size_t(bestIndex)];
    const Field& g = fields_[size_t(secondIndex)];
    // Distance to the border between the two cells: (second - best) over
    // twice the distance between the seeds, compared squared.
    const int64_t sdx = g.sx - f.sx, sdy = g.sy - f.sy;
    const int64_t seeds = sdx * sdx + sdy * sdy;
    const int64_t gap = second - best;  // twice the border distance times the seed distance
    const uint32_t pair = Hash2(std::min(bestIndex, secondIndex), std::max(bestIndex, secondIndex), seed_ + 77);

    Rgb c;
    const bool blob = Fractal(x, y, 256, seed_ + 500) > 170;  // woods that ignore field borders
    if (f.crop == Crop::kWood || blob) {
      c = Woodland(x, y, seed_);
    } else {
      c = f.colour;
      if (f.depth) {
        int phase = (x * f.dx + y * f.dy) % f.period;
        if (phase < 0) phase += f.period;
        const int tri = std::abs(2 * phase - f.period);  // 0..period
        c = Add(c, (tri * 2 - f.period) * f.depth / f.period / 2);
      }
      // Uneven growth, stronger on pasture.
      const int patch = Noise(x, y, f.crop == Crop::kPasture ? 12 : 40, seed_ + 600 + uint32_t(bestIndex)) - 128;
      c = Add(c, patch * (f.crop == Crop::kPasture ? 18 : 10) / 128);
      // Tractor tracks across some crops.
      if (f.depth && f.crop != Crop::kPloughed && (pair & 3) == 0) {
        int lane = (x * f.dy - y * f.dx) % 48;
        if (lane < 0) lane += 48;
        if (lane == 0 || lane == 3) c = Shade(c, 88);
      }
    }
    // Hedgerows, a few pixels wide, on most borders; a pale track on some.
    const int hedge = (pair >> 4) % 8 < 6 ? 2 + int((pair >> 8) % 2) : 0;
    if (hedge && gap * gap < 4 * int64_t(hedge) * hedge * seeds) {
      const int bush = Noise(x, y, 4, seed_ + 700);
      if (bush > 70) return Woodland(x, y, seed_ + 3);
      return Shade(f.colour, 80);
    }
    if (!hedge && gap * gap < 4 * 2 * 2 * seeds) return {168, 150, 116};
    return c;
  }

  Rgb Water(int x, int y, Rgb ground) const {
    // The river: distance to the centre line sampled at every column near x.
    const int centre = river_[size_t(x + kReach)];
    if (std::abs(y - centre) < kReach * 6) {
      int64_t best = INT64_MAX;
      for (int k = -kReach; k <= kReach; ++k) {
        const int cx = x + k;
        if (cx < -kReach || cx >= w_ + kReach) continue;
        const int64_t dy = y - river_[size_t(cx + kReach)];
        const int64_t d = int64_t(k) * k + dy * dy;
        best = std::min(best, d);
      }
      const int half = 6 + Noise(x, 0, 190, riverSeed_ + 2) * 12 / 256;  // 6..17
      const int trees = 3 + Noise(x, y, 60, riverSeed_ + 3) * 10 / 256;
      if (best < int64_t(half) * half) {
        int depth = 256 - int(best * 256 / (int64_t(half) * half));  // 0 at the bank, 256 in the middle
        Rgb water = Blend({70, 100, 100}, {36, 62, 86}, std::min(256, depth * 2));
        return Add(water, (Noise(x, y, 9, riverSeed_ + 4) - 128) / 24);
      }
      const int bank = half + 2;
      if (best < int64_t(bank) * bank) return Add({138, 126, 98}, (Noise(x, y, 3, riverSeed_ + 5) - 128) / 10);
      const int outer = bank + trees;
      if (best < int64_t(outer) * outer && Noise(x, y, 5, riverSeed_ + 6) > 96) return Woodland(x, y, seed_ + 5);
    }
    // The lake: an ellipse with a ragged shore.
    const int64_t lx = x - lakeX_, ly = y - lakeY_;
    const int64_t rx = lakeRx_, ry = lakeRy_;
    const int64_t q = (lx * lx * 1024) / (rx * rx) + (ly * ly * 1024) / (ry * ry);  // 1024 on the ellipse
    const int64_t edge = 1024 + (Fractal(x, y, 48, seed_ + 800) - 128) * 6;
    if (q < edge) {
      const int64_t depth = std::min<int64_t>(256, (edge - q) * 256 / 400);
      Rgb water = Blend({64, 96, 102}, {30, 56, 84}, int(depth));
      return Add(water, (Noise(x, y, 11, seed_ + 801) - 128) / 28);
    }
    if (q < edge + 90) return Add({134, 124, 96}, (Noise(x, y, 3, seed_ + 802) - 128) / 10);
    if (q < edge + 420 && Noise(x, y, 5, seed_ + 803) > 90) return Woodland(x, y, seed_ + 7);
    return ground;
  }

  Rgb Roads(int x, int y, Rgb under) const {
    for (const Road& road : roads_) {
      int64_t best = INT64_MAX;
      for (const Segment& s : road.segments) best = std::min(best, DistanceSq(s, x, y));
      const int64_t hw = road.halfWidth;
      if (best <= hw * hw) return Add(road.colour, (Noise(x, y, 2, seed_ + 850) - 128) / 20);
      if (best <= (hw + 1) * (hw + 1)) return Blend(under, {150, 140, 112}, 160);  // the verge
    }
    return under;
  }

  Rgb Buildings(int x, int y, Rgb under) const {
    Rgb c = under;
    // Shadows first (the sun is to the upper left), then the roofs over them.
    for (const Building& b : buildings_)
      if (x > b.x0 && x <= b.x1 + 4 && y > b.y0 && y <= b.y1 + 4) c = Shade(under, 55);
    for (const Building& b : buildings_) {
      if (x >= b.x0 && x <= b.x1 && y >= b.y0 && y <= b.y1) {
        // A pitched roof: the half facing the sun is lighter.
        const bool wide = b.x1 - b.x0 >= b.y1 - b.y0;
        const bool sunny = wide ? y < (b.y0 + b.y1) / 2 : x < (b.x0 + b.x1) / 2;
        c = sunny ? Add(b.roof, 18) : Shade(b.roof, 85);
      }
    }
    return c;
  }

  static constexpr int kReach = 24;  // the widest the river and its banks get, in pixels

  int w_, h_;
  uint32_t seed_;
  int cols_ = 0, rows_ = 0;
  int cos_ = 100, sin_ = 0;  // the turn of the fields' grid, in hundredths
  int u0_ = 0, v0_ = 0;      // the grid's corner in the turned frame
  std::vector<Field> fields_;
  std::vector<int> river_;  // the river's centre line, one row per column
  uint32_t riverSeed_ = 0;
  int lakeX_ = 0, lakeY_ = 0, lakeRx_ = 1, lakeRy_ = 1;
  std::vector<Road> roads_;
  std::vector<Building> buildings_;
};

uint8_t Clamp(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

std::vector<uint8_t> MakeAerialRGB(int w, int h, uint32_t seed) {
  std::vector<uint8_t> pixels;
  if (w <= 0 || h <= 0) return pixels;
  const Landscape land(w, h, seed);
  pixels.resize(size_t(w) * size_t(h) * 3);
  uint8_t* p = pixels.data();
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgb c = land.Pixel(x, y);
      *p++ = Clamp(c.r);
      *p++ = Clamp(c.g);
      *p++ = Clamp(c.b);
    }
  }
  return pixels;
}
