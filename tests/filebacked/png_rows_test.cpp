// PNG files loaded into maps kept on disk are decoded a row at a time from
// the file's bytes: the same pixels as the whole decode of a map in memory,
// the same refusal of a damaged file, and the memory of a few rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "host/files/internal.h"
#include "host/qhost.h"
#include "tests/filebacked/heap_count.h"
#include "tests/support/png_bytes.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/shortened_read.h"

namespace {

using Bytes = std::vector<uint8_t>;

class PngRows : public vtest::ScratchDirTest {
 protected:
  PngRows() : ScratchDirTest("vantrel-pngrows-") {}

  std::string Put(const std::string& name, const Bytes& bytes) {
    const std::string p = Path(name);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p;
  }

  struct Load {
    bool ok = false, fileBacked = false;
    std::string error;
    Bytes pixels;
  };
  // The file loaded as a map in memory (decoded whole), or kept on disk.
  Load LoadAs(const std::string& path, int32_t mapType, bool onDisk) {
    qhost::Host host;
    if (onDisk) host.SetInMemoryPixelMax(1);
    const QHANDLE m = host.CreateVar(QT_MAP);
    Load r;
    r.ok = host.LoadImage(m, path, 0, &r.error, mapType);
    qhost::MapInfo info;
    r.fileBacked = host.GetMapInfo(m, &info) && info.fileBacked;
    if (r.ok) r.pixels = host.ReadMap(m);
    return r;
  }
  void ExpectSameLoads(const std::string& path, int32_t mapType) {
    const Load whole = LoadAs(path, mapType, false), rows = LoadAs(path, mapType, true);
    ASSERT_EQ(rows.ok, whole.ok) << "rows: " << rows.error << "; whole: " << whole.error;
    EXPECT_EQ(rows.error, whole.error);
    EXPECT_FALSE(whole.fileBacked);
    EXPECT_EQ(rows.fileBacked, rows.ok);
    EXPECT_EQ(rows.pixels, whole.pixels);
  }
};

struct Kind {
  const char* name;
  uint8_t depth, colour;
  size_t bytesPerPixel;
  int32_t mapType;
};
const Kind kKinds[] = {{"grey", 8, 0, 1, QM_RGB},         {"grey and alpha", 8, 4, 2, QM_RGB},
                       {"RGB", 8, 2, 3, QM_RGB},          {"RGBA", 8, 6, 4, QM_RGB},
                       {"an 8-bit mask", 8, 0, 1, QM_CLUSTER}, {"a 16-bit mask", 16, 0, 2, QM_CLUSTER}};

// Every filter on every row position, widths 1 to 7 and odd sizes, runs of
// Paeth rows broken or not (in the vector form where the processor has it,
// and in the plain one), the image data cut into chunks that split rows.
TEST_F(PngRows, EveryKindAndFilterGivesThePixelsOfTheWholeDecode) {
  const struct {
    uint32_t w, h;
  } sizes[] = {{1, 2}, {2, 3}, {3, 1}, {4, 5}, {5, 2}, {6, 7}, {7, 4}, {13, 11}, {64, 9}};
  using qhost::imagefiles::PaethForm;
  struct Restore {
    ~Restore() { qhost::imagefiles::SetPaethForm(PaethForm::kChosen); }
  } restore;
  for (const PaethForm form : {PaethForm::kChosen, PaethForm::kPlain}) {
    qhost::imagefiles::SetPaethForm(form);
    for (const Kind& k : kKinds) {
      for (const auto& s : sizes) {
        for (int first = -1; first < 5; ++first) {
          SCOPED_TRACE(std::string(form == PaethForm::kPlain ? "plain, " : "") + k.name + ", " +
                       std::to_string(s.w) + " x " + std::to_string(s.h) +
                       (first < 0 ? std::string(", Paeth runs") : ", first filter " + std::to_string(first)));
          const Bytes raw = vtest::FilteredRows(s.w, s.h, k.bytesPerPixel, first,
                                                s.w * 31 + s.h + uint32_t(first + 1), {s.h / 2});
          const std::string p = Put("k.png", vtest::Png(s.w, s.h, k.depth, k.colour, 0, vtest::Stored(raw), 3));
          ExpectSameLoads(p, k.mapType);
        }
      }
    }
  }
}

// A file that fails part way fails the load with the whole decode's words;
// what the whole decode lets pass (bytes after the stream's end, data past
// the image) passes too.
TEST_F(PngRows, ADamagedFileSaysWhatTheWholeDecodeSays) {
  const uint32_t w = 9, h = 6;
  for (const Kind& k : {kKinds[2], kKinds[5]}) {
    const Bytes raw = vtest::FilteredRows(w, h, k.bytesPerPixel, 0, 5);
    Bytes badFilter = raw;
    badFilter[3 * (1 + w * k.bytesPerPixel)] = 7;
    const Bytes good = vtest::Stored(raw);
    Bytes longer = raw;
    longer.insert(longer.end(), raw.begin(), raw.begin() + 5);
    Bytes invalidBlock = good;
    invalidBlock[2] = 0x07;  // a block of the type that does not exist
    const struct {
      const char* name;
      Bytes stream;
    } cases[] = {
        {"a wrong checksum", vtest::Stored(raw, {}, 1)},
        {"no checksum", Bytes(good.begin(), good.end() - 4)},
        {"the last rows missing", Bytes(good.begin(), good.end() - 20)},
        {"a stream that ends early", vtest::Stored(Bytes(raw.begin(), raw.end() - long(w * k.bytesPerPixel + 1)))},
        {"a filter that does not exist", vtest::Stored(badFilter)},
        {"a block that does not exist", invalidBlock},
        {"bytes after the stream", vtest::Stored(raw, {1, 2, 3})},
        {"data past the image", vtest::Stored(longer)},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(k.name) + ", " + c.name);
      ExpectSameLoads(Put("d.png", vtest::Png(w, h, k.depth, k.colour, 0, c.stream, 2)), k.mapType);
    }
  }
}

// A photograph-sized map kept on disk takes the memory of its tiles in the
// store and a few rows, never of the image: 24 MiB of pixels at a limit of
// 4 MiB.
TEST_F(PngRows, ALoadKeptOnDiskHoldsAFewRowsNotTheImage) {
  const uint32_t w = 4096, h = 2048;
  const std::string p =
      Put("big.png", vtest::Png(w, h, 8, 2, 0, vtest::Stored(vtest::FilteredRows(w, h, 3, -1, 9)), 40));
  qhost::Host host;
  host.SetMemoryLimit(uint64_t(4) << 20, 256);
  const QHANDLE m = host.CreateVar(QT_MAP);
  const int64_t before = vtest::HeapNow();
  vtest::ResetHeapPeak();
  std::string error;
  ASSERT_TRUE(host.LoadImage(m, p, 0, &error, QM_RGB)) << error;
  qhost::MapInfo info;
  ASSERT_TRUE(host.GetMapInfo(m, &info));
  EXPECT_TRUE(info.fileBacked);
  EXPECT_LE(host.StoreStats().peakResident, uint64_t(4) << 20);
  EXPECT_LT(vtest::HeapPeak() - before, int64_t(6) << 20);
}

// A file that is decoded whole (interlaced here) and kept on disk is read
// so only while its decode fits the limit; past it, it is refused, saying
// what would be read (or, damaged, what its whole decode would say).
TEST_F(PngRows, AFileDecodedWholePastTheLimitIsRefusedSayingWhatWouldWork) {
  const uint32_t w = 512, h = 256;
  // The seven passes of Adam7, each as filtered rows of its own width.
  static const uint32_t kPass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                       {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  Bytes raw;
  for (const auto& q : kPass) {
    const Bytes pass = vtest::FilteredRows((w - q[0] + q[2] - 1) / q[2], (h - q[1] + q[3] - 1) / q[3], 3, 0, q[0]);
    raw.insert(raw.end(), pass.begin(), pass.end());
  }
  const Bytes file = vtest::Png(w, h, 8, 2, 1, vtest::Stored(raw));
  const std::string p = Put("adam7.png", file);
  Bytes damaged = file;
  damaged[100] ^= 1;  // in the image data: its checksum is wrong
  const std::string d = Put("damaged.png", damaged);
  const struct {
    std::string path;
    uint64_t limit;
    std::string error;
  } cases[] = {
      {p, uint64_t(256) << 10,
       "cannot read image file '" + p +
           "': this 512 x 256 file is decoded whole (1 MiB), more than the memory limit lets maps hold (262144 "
           "bytes): convert it to a PNG of 8-bit grey or RGB, not interlaced and without transparency, which is read "
           "row by row, or give a larger memory limit"},
      {d, uint64_t(256) << 10, "cannot read image file '" + d + "': corrupt PNG file (bad CRC in chunk IDAT)"},
      {p, uint64_t(512) << 10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + ", " + std::to_string(c.limit));
    qhost::Host host;
    host.SetMemoryLimit(c.limit, 64);
    const QHANDLE other = host.CreateVar(QT_MAP);
    ASSERT_TRUE(host.InitMap(other, 256, 256, QM_RGB, 0));  // 192 KiB in memory: the file goes to disk
    const QHANDLE m = host.CreateVar(QT_MAP);
    std::string error;
    EXPECT_EQ(host.LoadImage(m, c.path, 0, &error, QM_RGB), c.error.empty());
    EXPECT_EQ(error, c.error);
    qhost::MapInfo info;
    EXPECT_EQ(host.GetMapInfo(m, &info) && info.fileBacked, c.error.empty());
  }
}

#if !defined(_WIN32)
// A file that another process shortens while it is decoded from its bytes
// mapped fails the load saying so, where it stopped the process at the page
// that was gone; one left alone gives the pixels of the whole decode.
TEST_F(PngRows, AFileShortenedWhileItIsReadFailsTheLoadSayingSo) {
  const uint32_t w = 512, h = 256;
  for (const Kind& k : {kKinds[2], kKinds[5]}) {
    const Bytes file = vtest::Png(w, h, k.depth, k.colour, 0,
                                  vtest::Stored(vtest::FilteredRows(w, h, k.bytesPerPixel, -1, 3)), 8);
    const struct {
      int32_t after;
      off_t keep;
    } cuts[] = {{-1, 0}, {1, off_t(file.size() / 2)}, {40, 100}, {h - 1, off_t(file.size() - 4000)}};
    for (const auto& c : cuts) {
      SCOPED_TRACE(std::string(k.name) + ", cut to " + std::to_string(c.keep) + " after " +
                   std::to_string(c.after) + " rows");
      const std::string p = Put("cut.png", file);
      const vtest::ShortenedRead r = vtest::ReadRowsShortened(p, k.mapType, c.after, c.keep);
      ASSERT_EQ(r.end, "exit 0");
      ASSERT_TRUE(r.opened);
      if (c.after < 0) {
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.pixels, LoadAs(p, k.mapType, false).pixels);
        continue;
      }
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, "cannot read image file '" + p + "': the file changed while it was read");
      EXPECT_GE(r.rows, c.after);
      EXPECT_LE(r.rows, int32_t(h));
    }
  }
}

// Meanwhile any other bus error goes where it went before (a handler of
// the program's own, or the default that ends the process): one sent to
// it, and a page gone of a file that it mapped itself; and once nothing is
// mapped, the handler before is back.
void ExitOnBusError(int) { _exit(42); }

TEST_F(PngRows, OtherBusErrorsGoWhereTheyWentBefore) {
  const std::string p = Put("open.png", vtest::Png(64, 64, 8, 2, 0, vtest::Stored(vtest::FilteredRows(64, 64, 3, 0, 1))));
  const std::string other = Put("other.bin", Bytes(size_t(1) << 16, 1));
  for (const bool own : {true, false}) {
    for (const bool sent : {true, false}) {
      SCOPED_TRACE(std::string(own ? "a handler of its own, " : "the default, ") + (sent ? "sent" : "a page gone"));
      const pid_t child = fork();
      if (child == 0) {
        const rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        struct sigaction before = {};
        before.sa_handler = own ? ExitOnBusError : SIG_DFL;
        sigaction(SIGBUS, &before, nullptr);
        const auto open = [&](qhost::RowStream* stream) {
          if (!stream->Open(p, QM_RGB, [](int32_t, int32_t) { return true; })) _exit(3);
        };
        {
          qhost::RowStream done;
          open(&done);
        }
        struct sigaction now = {};
        sigaction(SIGBUS, nullptr, &now);
        if ((now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != before.sa_handler) _exit(5);
        qhost::RowStream stream;
        open(&stream);
        if (sent) {
          kill(getpid(), SIGBUS);
        } else {
          const int fd = ::open(other.c_str(), O_RDONLY);
          const auto* view = static_cast<const volatile uint8_t*>(mmap(nullptr, 1 << 16, PROT_READ, MAP_PRIVATE, fd, 0));
          if (view == MAP_FAILED || truncate(other.c_str(), 0) != 0) _exit(4);
          (void)view[1 << 15];
        }
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      if (own) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << "status " << status;
      } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) << "status " << status;
      }
    }
  }
}
#endif

}  // namespace
