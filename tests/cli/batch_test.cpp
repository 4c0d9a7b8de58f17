// "Cluster image" over several files: each file's result is its own, two
// files that would write one result are refused, and Ctrl-C ends the batch.
#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#endif

#include <chrono>

#include "tests/cli/cli_fixture.h"

namespace cli_test {
namespace {

const std::vector<std::string> kSettings = {"--set", "nClustersMax=6", "--set", "nMaxIterations=4"};

std::vector<std::string> Menu(std::vector<std::string> files, const std::vector<std::string>& more = kSettings) {
  std::vector<std::string> args = {"menu", "Cluster image"};
  args.insert(args.end(), files.begin(), files.end());
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The module's random generator goes on from call to call within one
// binding: a batch that kept one module would cluster a file differently
// by its place in the batch.
TEST_F(Cli, EveryFileOfABatchGetsTheResultItGetsAlone) {
  MakeImage("a.png");
  fs::copy_file(dir / "a.png", dir / "b.png");
  ASSERT_EQ(Run(Menu({"a.png"})).status, 0);
  const std::string aloneBmp = ReadText(dir / "a_clustered.bmp"), aloneCsv = ReadText(dir / "a_centroids.csv");
  fs::remove(dir / "a_clustered.bmp");
  fs::remove(dir / "a_centroids.csv");

  const Result r = Run(Menu({"a.png", "b.png"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "a_clustered.bmp\na_centroids.csv\nb_clustered.bmp\nb_centroids.csv\n");
  for (const char* name : {"a", "b"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadText(dir / (std::string(name) + "_centroids.csv")), aloneCsv);
    EXPECT_TRUE(ReadText(dir / (std::string(name) + "_clustered.bmp")) == aloneBmp);
  }
}

// Outputs of one name from two inputs: the first result would be lost.
TEST_F(Cli, TwoFilesOfABatchThatWouldWriteOneResultAreRefused) {
  MakeImage("x.png");
  MakeImage("x.jpg");
  MakeImage("y.png");
  fs::create_directories(dir / "sub");
  MakeImage("sub/z.png");
  std::error_code noLinks;
  fs::create_symlink("x.png", dir / "link.png", noLinks);
  const struct {
    std::vector<std::string> files;
    std::string message;
  } cases[] = {
      {{"x.png", "y.png", "x.jpg"},
       "qorvane: x.png and x.jpg would both write x_clustered.bmp: the second result would replace the first (rename "
       "one of them)\n"},
      {{"--file", "x.png", "--file", "./x.png"}, "qorvane: ./x.png is given twice (as x.png)\n"},
      {{"x.png", "link.png"}, "qorvane: link.png is given twice (as x.png)\n"},
      // The result of one is the input of the next.
      {{"y.png", "y_clustered.bmp"},
       "qorvane: y_clustered.bmp (the bitmap of y.png) would write over y_clustered.bmp, which this command reads\n"},
  };
  std::ofstream(dir / "y_clustered.bmp") << "an older bitmap";
  const std::vector<std::string> before = Files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    if (noLinks && c.files.back() == "link.png") continue;  // no symbolic links here
    const Result r = Run(Menu(c.files));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Files(), before);
  }
  // Of one name in two folders, each is its own.
  const Result r = Run(Menu({"x.png", "sub/z.png", "y.png"}));
  EXPECT_EQ(r.status, 0) << r.err;
}

#if !defined(_WIN32)
// Ctrl-C cancels the file at work and ends the batch: the files after it
// are not started.
TEST_F(Cli, CtrlCEndsTheBatch) {
  MakeImage("a.png");
  MakeImage("b.png");
  // Passes enough to run for hours: only the interrupt ends them.
  const std::vector<std::string> args = {qorvane.string(), "-v",      "--no-progress", "menu",
                                         "Cluster image",  "a.png",   "b.png",         "--set",
                                         "nClustersMax=6", "--set",   "nMaxIterations=2000000000"};
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  const std::string where = dir.string();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err[1], 2);
    close(err[0]);
    if (chdir(where.c_str()) != 0) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(err[1]);
  // Interrupted once the first pass of the first file is reported; given
  // half a minute to end, else killed.
  std::string shown;
  bool sent = false;
  int raw = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    struct pollfd p = {err[0], POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    shown.append(buf, static_cast<size_t>(n));
    if (!sent && shown.find("Clustering iteration 1/") != std::string::npos) {
      kill(pid, SIGINT);
      sent = true;
    }
  }
  close(err[0]);
  waitpid(pid, &raw, 0);
  ASSERT_TRUE(sent) << shown;
  EXPECT_TRUE(WIFEXITED(raw)) << shown;
  EXPECT_EQ(qorvane_runs::ExitStatus(raw), 1) << shown;
  EXPECT_NE(shown.find("aborted by user"), std::string::npos) << shown;
  EXPECT_NE(shown.find("qorvane: [1/2] a.png: failed\nqorvane: interrupted: 0 of 2 files done; not run: b.png\n"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("[2/2]"), std::string::npos) << shown;
  EXPECT_FALSE(fs::exists(dir / "b_clustered.bmp"));
}

// The 256-colour swatch of a known colour: red is 16 + 36 * 5, blue 16 + 5.
TEST_F(Cli, TheSwatchesOf256ColoursAreTheClustersColours) {
  {
    qhost::Host host;
    const int32_t w = 64, h = 32;
    const QHANDLE m = host.CreateVar(QT_MAP);
    ASSERT_TRUE(host.InitMap(m, w, h, QM_RGB));
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3, 0);
    for (size_t i = 0; i < px.size() / 3; ++i) px[i * 3 + (i % w < w / 2 ? 0 : 2)] = 255;
    ASSERT_TRUE(host.WriteMap(m, px));
    std::string error;
    ASSERT_TRUE(host.SaveImage(m, (dir / "flag.png").string(), &error)) << error;
  }
  const Result r = RunOnTerminal(
      {"--no-progress", "menu", "Cluster image", "flag.png", "--set", "nClustersMax=2", "--set", "nMaxIterations=3"},
      "");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string table = ReadText(dir / "flag_centroids.csv");
  ASSERT_NE(table.find(", 255, 0, 0,"), std::string::npos) << table;
  ASSERT_NE(table.find(", 0, 0, 255,"), std::string::npos) << table;
  EXPECT_NE(r.out.find("  255    0    0  \x1b[48;5;196m        \x1b[0m\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    0    0  255  \x1b[48;5;21m        \x1b[0m\n"), std::string::npos) << r.out;
}
#endif

}  // namespace
}  // namespace cli_test
