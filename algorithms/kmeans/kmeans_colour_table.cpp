#include "algorithms/kmeans/kmeans_colour_table.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "algorithms/vector_traits.h"

namespace vantrel {

namespace {

// Numbering the colours costs about 4.5 ns a pixel on the photograph, once;
// a pass of the table then saves about 1.3 ns a pixel at K = 30, 3.5 at
// K = 256 and 6 at K = 1024. Measured on the photograph, runs of 4 passes
// at K = 30 come out even with the table and runs of 5 faster; at K = 64
// runs of 3 are faster, and at K = 256 runs of 2 even. Below
// kTableMinClusters a pixel's scan costs about what its table lookup does;
// a small map is done before the table would pay.
constexpr int32_t kTableMinClusters = 24;
constexpr int64_t kTableMinPixels = int64_t{1} << 16;
int32_t TableMinPasses(int32_t K) { return K >= 512 ? 2 : K >= 64 ? 3 : 5; }
// The 32-bit build keeps its address space for the host: up to 16 Mi pixels
// (64 MiB of colour numbers and, at the most colours, 96 MiB for theirs).
constexpr int64_t kTableMaxPixels32 = int64_t{1} << 24;
// A map with more colours than this share of its pixels keeps the
// per-pixel form: each colour would cost nearly a pixel's work.
constexpr int64_t kMaxColoursPerPixelDen = 2;

inline uint32_t ColourOf(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16);
}

// The colours of a map in two walks over its pixels. The first marks each
// colour in a bitmap of all 2^24 colours (2 MiB) and keeps the pixels'
// colours; the rank of a colour among those marked (a prefix count per word
// beside the bitmap, 1 MiB) then gives each distinct colour a place, and the
// second walk numbers the places in the order it first meets them. The
// lookups of a pixel stay within these few megabytes, with no probing and
// no growing; a table of a slot for each colour, or boxes of slots taken as
// colours come in, cost a page fault for each of far more pages.
class ColourRanks {
 public:
  static constexpr size_t kWords = size_t{1} << 18;

  bool Init() {
    bits_.reset(new (std::nothrow) uint64_t[kWords]());
    rank_.reset(new (std::nothrow) uint32_t[kWords]);
    return bits_ && rank_;
  }
  void Mark(uint32_t colour) { bits_[colour >> 6] |= uint64_t{1} << (colour & 63); }
  // The prefix counts; the number of distinct colours marked.
  uint32_t Rank() {
    uint32_t n = 0;
    for (size_t i = 0; i < kWords; ++i) {
      rank_[i] = n;
      n += static_cast<uint32_t>(PopCount(bits_[i]));
    }
    return n;
  }
  // The place of a marked colour among the marked ones.
  uint32_t Place(uint32_t colour) const {
    const uint64_t below = bits_[colour >> 6] & ((uint64_t{1} << (colour & 63)) - 1);
    return rank_[colour >> 6] + static_cast<uint32_t>(PopCount(below));
  }
  static size_t Bytes() { return kWords * (sizeof(uint64_t) + sizeof(uint32_t)); }

 private:
  // The baseline x86 builds have no population count instruction: the
  // count of a word by halves.
  static int PopCount(uint64_t v) {
    v = v - ((v >> 1) & 0x5555555555555555u);
    v = (v & 0x3333333333333333u) + ((v >> 2) & 0x3333333333333333u);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<int>((v * 0x0101010101010101u) >> 56);
  }

  std::unique_ptr<uint64_t[]> bits_;
  std::unique_ptr<uint32_t[]> rank_;
};

}  // namespace

bool KmeansColourTable::Pays(int32_t K, int32_t passes, int64_t pixels) {
  if (K < kTableMinClusters || passes < TableMinPasses(K) || pixels < kTableMinPixels) return false;
  if (pixels >= static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return false;
  if (sizeof(void*) < 8 && pixels > kTableMaxPixels32) return false;
  return true;
}

bool KmeansColourTable::Build(const PixelView& img, int32_t w, int32_t h) {
  n_ = 0;
  colour_.reset();
  count_.reset();
  labels_.reset();
  dist_.reset();
  const size_t pixels = static_cast<size_t>(w) * static_cast<size_t>(h);
  const size_t step = static_cast<size_t>(img.pixelSize);
  // More colours than this and the table does not pay (see Pays).
  const size_t most = pixels / kMaxColoursPerPixelDen + 1;
  // The pixels' colours first, their numbers in their place after.
  ids_.reset(new (std::nothrow) uint32_t[pixels]);
  // On its own: freed once the pixels are numbered.
  std::unique_ptr<ColourRanks> ranks(new (std::nothrow) ColourRanks);
  bool ok = ids_ && ranks && ranks->Init();
  uint32_t* const ids = ids_.get();
  for (int32_t y = 0; y < h && ok; ++y) {
    const uint8_t* p = img.Row(y);
    uint32_t* const id = ids + static_cast<size_t>(y) * static_cast<size_t>(w);
    for (int32_t x = 0; x < w; ++x, p += step) {
      const uint32_t c = ColourOf(p);
      id[x] = c;
      ranks->Mark(c);
    }
  }
  const size_t colours = ok ? ranks->Rank() : 0;
  ok = ok && colours <= most;
  // Each place's number, ~0 until the walk meets its colour.
  std::unique_ptr<uint32_t[]> numbers;
  if (ok) {
    numbers.reset(new (std::nothrow) uint32_t[colours]);
    colour_.reset(new (std::nothrow) uint32_t[colours]);
    count_.reset(new (std::nothrow) uint32_t[colours]());
    ok = numbers && colour_ && count_;
  }
  if (ok) {
    std::fill(numbers.get(), numbers.get() + colours, ~0u);
    uint32_t n = 0;
    uint32_t* const number = numbers.get();
    uint32_t* const colour = colour_.get();
    uint32_t* const count = count_.get();
    // A block's places first, their entries fetched, then the block in
    // order: the places' lookups do not wait behind the branch of a new
    // colour, which the walk cannot foresee.
    constexpr size_t kBlock = 64;
    uint32_t place[kBlock];
    for (size_t i = 0; i < pixels; i += kBlock) {
      const size_t m = std::min(kBlock, pixels - i);
      uint32_t* const id = ids + i;
      for (size_t j = 0; j < m; ++j) {
        place[j] = ranks->Place(id[j]);
        __builtin_prefetch(number + place[j]);
      }
      for (size_t j = 0; j < m; ++j) {
        uint32_t& k = number[place[j]];
        if (k == ~0u) {
          colour[n] = id[j];
          k = n++;
        }
        id[j] = k;
        ++count[k];
      }
    }
  }
  ranks.reset();
  numbers.reset();
  if (ok) {
    labels_.reset(new (std::nothrow) uint16_t[colours]);
    dist_.reset(new (std::nothrow) float[colours]);
    ok = labels_ && dist_;
  }
  if (!ok) {
    ids_.reset();
    colour_.reset();
    count_.reset();
    labels_.reset();
    dist_.reset();
    return false;
  }
  W_ = w;
  H_ = h;
  n_ = static_cast<int64_t>(colours);
  // What the colours' arrays take.
  bytes_ = pixels * sizeof(uint32_t) + colours * (2 * sizeof(uint32_t) + sizeof(uint16_t) + sizeof(float));
  // The bitmap and its counts beside the pixels' colours, then the colours'
  // places and arrays.
  peak_ = pixels * sizeof(uint32_t) + ColourRanks::Bytes() + 3 * colours * sizeof(uint32_t);
  return true;
}

void KmeansColourTable::Assign(KmeansAssigner& fast, const KmeansFigures& f) {
  fast.DropCache();
  constexpr int32_t kRun = KmeansAssigner::kRun;
  const size_t n = static_cast<size_t>(n_);
  int32_t idx[kRun];
  for (size_t i = 0; i < n; i += kRun) {
    const int32_t m = static_cast<int32_t>(std::min(n - i, static_cast<size_t>(kRun)));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The colours are 4-byte pixels R, G, B, 0 as they stand.
    fast.AssignRun(reinterpret_cast<const uint8_t*>(colour_.get() + i), 4, m, idx, dist_.get() + i);
#else
    alignas(64) uint8_t batch[4 * kRun];
    for (int32_t j = 0; j < m; ++j) {
      const uint32_t col = colour_[i + static_cast<size_t>(j)];
      for (int b = 0; b < 4; ++b) batch[4 * j + b] = static_cast<uint8_t>((col >> (8 * b)) & 0xFFu);
    }
    fast.AssignRun(batch, 4, m, idx, dist_.get() + i);
#endif
    for (int32_t j = 0; j < m; ++j) labels_[i + static_cast<size_t>(j)] = static_cast<uint16_t>(idx[j]);
  }

  // The figures, colour by colour in the order the walk first meets them.
  for (size_t i = 0; i < n; ++i) {
    const size_t k = labels_[i];
    const uint32_t col = colour_[i];
    const int64_t cnt = count_[i];
    f.sums[3 * k] += cnt * static_cast<int64_t>(col & 0xFFu);
    f.sums[3 * k + 1] += cnt * static_cast<int64_t>((col >> 8) & 0xFFu);
    f.sums[3 * k + 2] += cnt * static_cast<int64_t>(col >> 16);
    f.counts[k] += cnt;
    const float d = dist_[i];
    if (d > f.maxDist[k]) {
      f.maxDist[k] = d;
      f.farthest[3 * k] = static_cast<float>(col & 0xFFu);
      f.farthest[3 * k + 1] = static_cast<float>((col >> 8) & 0xFFu);
      f.farthest[3 * k + 2] = static_cast<float>(col >> 16);
    }
  }
}

void KmeansColourTable::Row(JobProgress& progress, int32_t y, uint8_t* mask, int32_t maskSize,
                            bool* cancelled) const {
  *cancelled = false;
  // The row's reports first: no other host call falls between them, and
  // the mask is the module's until the call returns.
  const int32_t go = progress.Steps(W_, cancelled);
  const uint32_t* id = ids_.get() + static_cast<size_t>(y) * static_cast<size_t>(W_);
  const uint16_t* labels = labels_.get();
  const size_t step = static_cast<size_t>(maskSize);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (maskSize == 2) {
    auto put = [&](int32_t x) {
      const uint16_t v = labels[id[x]];
      std::memcpy(mask + 2 * static_cast<size_t>(x), &v, 2);
    };
    int32_t x = 0;
#if defined(VANTREL_HAVE_X86_VECTORS)
    // Eight labels a store, past the caches: the mask is written whole and
    // not read in the pass, so its lines need not be fetched first (0.1 to
    // 0.2 ns a pixel on the photograph). SSE2 on either build; the traits
    // have no such store.
    for (; x < go && (reinterpret_cast<uintptr_t>(mask + 2 * static_cast<size_t>(x)) & 15) != 0; ++x) put(x);
    for (; x + 8 <= go; x += 8) {
      const __m128i v = _mm_set_epi16(
          static_cast<short>(labels[id[x + 7]]), static_cast<short>(labels[id[x + 6]]),
          static_cast<short>(labels[id[x + 5]]), static_cast<short>(labels[id[x + 4]]),
          static_cast<short>(labels[id[x + 3]]), static_cast<short>(labels[id[x + 2]]),
          static_cast<short>(labels[id[x + 1]]), static_cast<short>(labels[id[x]]));
      _mm_stream_si128(reinterpret_cast<__m128i*>(mask + 2 * static_cast<size_t>(x)), v);
    }
    // The row's stores in order before anything else reads the mask.
    _mm_sfence();
#endif
    for (; x < go; ++x) put(x);
    return;
  }
#endif
  for (int32_t x = 0; x < go; ++x) PutMaskIndex(mask + static_cast<size_t>(x) * step, maskSize, labels[id[x]]);
}

}  // namespace vantrel
