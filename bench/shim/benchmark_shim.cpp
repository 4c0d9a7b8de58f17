// The runner of the benchmark interface in shim/benchmark/benchmark.h.
#include "benchmark/benchmark.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>
#include <utility>

namespace benchmark {

namespace {

// Holds the registered benchmarks in the order they were added. The BENCHMARK macros register from
// static initialisers in other source files, whose order against this one is not fixed, so the
// vector is built on first use rather than as a plain global.
std::vector<Benchmark*>& Registry() {
  static std::vector<Benchmark*> r;
  return r;
}
std::vector<std::pair<std::string, std::string>>& Context() {
  static std::vector<std::pair<std::string, std::string>> c;
  return c;
}
// A single dot matches a name with at least one character, so without --benchmark_filter the named
// benchmarks all run.
std::string g_filter = ".";
int g_repetitions = 1;
std::string g_out;
std::vector<std::string> g_unknown;

std::string Json(const std::string& s) {
  std::string o = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') o += '\\';
    if (static_cast<unsigned char>(ch) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", ch);
      o += buf;
      continue;
    }
    o += ch;
  }
  return o + "\"";
}

// Seventeen significant digits are enough for a double to be read back from the JSON exactly.
std::string Num(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// The result of one repetition, kept until the JSON is written after the last benchmark. seconds
// is the total over the iterations; the division comes at output.
struct Run {
  std::string name;
  int64_t iterations = 0;
  double seconds = 0.0;
  TimeUnit unit = kNanosecond;
  std::string label, error;
  std::map<std::string, Counter> counters;
};

// Factor from seconds to the unit: 0.002 s in kMillisecond gives 2. The return after the switch
// covers a value outside the enum.
double UnitScale(TimeUnit u) {
  switch (u) {
    case kNanosecond: return 1e9;
    case kMicrosecond: return 1e6;
    case kMillisecond: return 1e3;
    case kSecond: return 1.0;
  }
  return 1e9;
}
const char* UnitName(TimeUnit u) {
  switch (u) {
    case kNanosecond: return "ns";
    case kMicrosecond: return "us";
    case kMillisecond: return "ms";
    case kSecond: return "s";
  }
  return "ns";
}

// One run of n iterations.
State RunOnce(Benchmark& b, int64_t n) {
  // The clock spans the whole function, so work outside the State loop counts as wall time too;
  // manual time is summed separately in the State.
  State st(n);
  const auto t0 = std::chrono::steady_clock::now();
  b.fn_(st);
  st.wallSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return st;
}

}  // namespace

// The range-for loop calls this once before each pass, so the pass is counted here: with max_ = 3
// it sees left_ = 3, 2, 1 and 0, and iterations_ ends at 3. SkipWithError ends the loop at the
// next check, with the current pass already counted.
bool State::Iterator::operator!=(const Iterator&) const {
  if (left_ > 0 && !state_->skipped_) {
    ++state_->iterations_;
    return true;
  }
  return false;
}

State::Iterator State::begin() {
  started_ = true;
  return Iterator(this, max_);
}

Benchmark* RegisterBenchmark(const char* name, std::function<void(State&)> fn) {
  // The vector holds pointers, so the returned Benchmark stays in place while later registrations
  // grow the vector, and chained calls such as Unit() can go on using it.
  Registry().push_back(new Benchmark(name, std::move(fn)));
  return Registry().back();
}

// Takes out the flags it knows and moves the others down in argv, keeping argv[0], so that the
// caller and ReportUnrecognizedArguments see just the rest.
void Initialize(int* argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* flag) -> const char* {
      const size_t n = std::strlen(flag);
      // The '=' must follow the flag directly, which keeps --benchmark_out from matching
      // --benchmark_out_format=json. The result points into argv, not into a, which is gone after
      // this pass.
      return a.compare(0, n, flag) == 0 && a.size() > n && a[n] == '=' ? argv[i] + n + 1 : nullptr;
    };
    const char* filter = value("--benchmark_filter");
    const char* reps = value("--benchmark_repetitions");
    const char* out = value("--benchmark_out");
    // Text that is no number gives 0 from atoi and so one repetition. The output format is
    // accepted and dropped, since JSON is what gets written.
    if (filter) g_filter = filter;
    else if (reps) g_repetitions = std::max(1, std::atoi(reps));
    else if (out) g_out = out;
    else if (!value("--benchmark_out_format")) argv[kept++] = argv[i];
  }
  *argc = kept;
}

bool ReportUnrecognizedArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) std::fprintf(stderr, "%s: error: unrecognized command-line flag: %s\n", argv[0], argv[i]);
  return argc > 1;
}

void AddCustomContext(const std::string& key, const std::string& value) { Context().emplace_back(key, value); }

size_t RunSpecifiedBenchmarks() {
  // Throws std::regex_error if the filter is no valid expression. The search below matches
  // anywhere in the name.
  const std::regex filter(g_filter);
  std::vector<Run> runs;
  for (const auto& kv : Context()) std::printf("%s: %s\n", kv.first.c_str(), kv.second.c_str());
  for (Benchmark* b : Registry()) {
    if (!std::regex_search(b->name_, filter)) continue;
    for (int rep = 0; rep < g_repetitions; ++rep) {
      // As the library does: more iterations until the run lasts half a
      // second, unless the count is fixed.
      int64_t n = b->iterations_ > 0 ? b->iterations_ : 1;
      State st = RunOnce(*b, n);
      while (b->iterations_ == 0 && !st.skipped_) {
        const double s = b->manual_ ? st.manualSeconds_ : st.wallSeconds_;
        if (s >= 0.5 || n >= (int64_t{1} << 30)) break;
        // Aims at 0.7 s, 40% above the limit, but grows at most tenfold a step. At 1 ms per
        // iteration n goes 1, 10, 100, then about 700, which lasts long enough. The n + 1
        // guarantees progress: n = 1 at 0.49 s wants 1.43, which truncates to 1, and so runs 2.
        const double want = s > 0 ? 0.5 * 1.4 / s * static_cast<double>(n) : static_cast<double>(n) * 10;
        n = std::max<int64_t>(n + 1, std::min<int64_t>(n * 10, static_cast<int64_t>(want)));
        st = RunOnce(*b, n);
      }
      // Just the last run is kept; the shorter ones before it served to find n.
      Run r;
      r.name = b->name_;
      r.iterations = st.iterations_;
      r.seconds = b->manual_ ? st.manualSeconds_ : st.wallSeconds_;
      r.unit = b->unit_;
      r.label = st.label_;
      r.error = st.error_;
      r.counters = st.counters;
      std::printf("%-60s %12.4g %s %10lld", r.name.c_str(),
                  r.iterations ? r.seconds * UnitScale(r.unit) / static_cast<double>(r.iterations) : 0.0,
                  UnitName(r.unit), static_cast<long long>(r.iterations));
      if (!r.error.empty()) std::printf(" ERROR: %s", r.error.c_str());
      for (const auto& c : r.counters) std::printf(" %s=%g", c.first.c_str(), c.second.value);
      std::printf(" %s\n", r.label.c_str());
      std::fflush(stdout);
      runs.push_back(std::move(r));
    }
  }
  // A file that cannot be opened is reported, but the results are already on the console and the
  // count is still returned.
  if (!g_out.empty()) {
    FILE* f = std::fopen(g_out.c_str(), "w");
    if (f == nullptr) {
      std::fprintf(stderr, "cannot write %s\n", g_out.c_str());
      return runs.size();
    }
    std::fprintf(f, "{\n  \"context\": {\n    \"num_cpus\": %u,\n    \"host_name\": \"windows build under wine\"",
                 std::thread::hardware_concurrency());
    for (const auto& kv : Context()) std::fprintf(f, ",\n    %s: %s", Json(kv.first).c_str(), Json(kv.second).c_str());
    std::fprintf(f, "\n  },\n  \"benchmarks\": [");
    for (size_t i = 0; i < runs.size(); ++i) {
      const Run& r = runs[i];
      const double per = r.iterations ? r.seconds * UnitScale(r.unit) / static_cast<double>(r.iterations) : 0.0;
      std::fprintf(f, "%s\n    {\"name\": %s, \"run_type\": \"iteration\", \"iterations\": %lld, \"real_time\": %s, "
                   "\"time_unit\": \"%s\", \"label\": %s",
                   i ? "," : "", Json(r.name).c_str(), static_cast<long long>(r.iterations), Num(per).c_str(),
                   UnitName(r.unit), Json(r.label).c_str());
      if (!r.error.empty()) std::fprintf(f, ", \"error_occurred\": true, \"error_message\": %s", Json(r.error).c_str());
      // Counters become keys of the benchmark's own object, beside real_time, not a nested object.
      for (const auto& c : r.counters) std::fprintf(f, ", %s: %s", Json(c.first).c_str(), Num(c.second.value).c_str());
      std::fprintf(f, "}");
    }
    std::fprintf(f, "\n  ]\n}\n");
    std::fclose(f);
  }
  return runs.size();
}

void Shutdown() {}

}  // namespace benchmark
