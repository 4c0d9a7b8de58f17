// The part of the Google Benchmark interface that our benchmarks use, for
// builds that have no Google Benchmark for their target (the 32-bit Windows
// build): the same registration, State loop, counters and flags
// (--benchmark_filter, --benchmark_repetitions, --benchmark_out with
// --benchmark_out_format=json), and a JSON file of the same layout, so that
// bench/table.py reads both. Linux builds use the real library.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace benchmark {

enum TimeUnit { kNanosecond, kMicrosecond, kMillisecond, kSecond };

class Counter {
 public:
  enum Flags { kDefaults = 0 };
  enum OneK { kIs1000 = 1000, kIs1024 = 1024 };
  Counter(double v = 0.0, Flags = kDefaults, OneK = kIs1000) : value(v) {}
  operator double() const { return value; }
  double value;
};

class State {
 public:
  // Not trivial, so that the loop variable is no unused-variable warning.
  struct Value {
    ~Value() {}
  };
  class Iterator {
   public:
    Iterator(State* s, int64_t left) : state_(s), left_(left) {}
    Value operator*() const { return Value(); }
    Iterator& operator++() {
      --left_;
      return *this;
    }
    bool operator!=(const Iterator&) const;

   private:
    State* state_;
    int64_t left_;
  };
  Iterator begin();
  Iterator end() { return Iterator(this, 0); }

  int64_t iterations() const { return iterations_; }
  void SetIterationTime(double seconds) { manualSeconds_ += seconds; }
  void SetLabel(const std::string& label) { label_ = label; }
  void SkipWithError(const char* message) {
    error_ = message;
    skipped_ = true;
  }
  std::map<std::string, Counter> counters;

  // The runner's side.
  explicit State(int64_t iterations) : max_(iterations) {}
  int64_t max_;
  int64_t iterations_ = 0;
  double manualSeconds_ = 0.0;
  double wallSeconds_ = 0.0;
  std::string label_;
  std::string error_;
  bool skipped_ = false;
  bool started_ = false;
  bool finished_ = false;
};

class Benchmark {
 public:
  Benchmark(std::string name, std::function<void(State&)> fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  Benchmark* Name(const std::string& name) {
    name_ = name;
    return this;
  }
  Benchmark* Unit(TimeUnit unit) {
    unit_ = unit;
    return this;
  }
  Benchmark* UseManualTime() {
    manual_ = true;
    return this;
  }
  Benchmark* Iterations(int64_t n) {
    iterations_ = n;
    return this;
  }
  std::string name_;
  std::function<void(State&)> fn_;
  TimeUnit unit_ = kNanosecond;
  bool manual_ = false;
  int64_t iterations_ = 0;
};

Benchmark* RegisterBenchmark(const char* name, std::function<void(State&)> fn);
template <class Fn, class... Args>
Benchmark* RegisterBenchmark(const char* name, Fn&& fn, Args&&... args) {
  return RegisterBenchmark(name, std::function<void(State&)>([=](State& st) { fn(st, args...); }));
}

void Initialize(int* argc, char** argv);
bool ReportUnrecognizedArguments(int argc, char** argv);
void AddCustomContext(const std::string& key, const std::string& value);
size_t RunSpecifiedBenchmarks();
void Shutdown();

template <class T>
inline void DoNotOptimize(T const& value) {
  asm volatile("" : : "r,m"(value) : "memory");
}

}  // namespace benchmark

#define VANTREL_BM_CAT2(a, b) a##b
#define VANTREL_BM_CAT(a, b) VANTREL_BM_CAT2(a, b)
#define BENCHMARK(fn) \
  static ::benchmark::Benchmark* VANTREL_BM_CAT(vantrel_bm_, __LINE__) = ::benchmark::RegisterBenchmark(#fn, fn)
#define BENCHMARK_CAPTURE(fn, tag, ...)                                      \
  static ::benchmark::Benchmark* VANTREL_BM_CAT(vantrel_bm_, __LINE__) =     \
      ::benchmark::RegisterBenchmark(#fn "/" #tag, [](::benchmark::State& st) { fn(st, __VA_ARGS__); })
