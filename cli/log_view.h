// The host log as -v shows it: the k-means passes as one summary line each
// (their per-cluster lines stay in the --log file), every other line as it is.
#pragma once

#include <string>
#include <vector>

namespace qorvane {

class LogSummary {
 public:
  // Takes one log text (line breaks already plain); returns what to show now.
  std::vector<std::string> Take(const std::string& text);
  // What is still held back: the summary of a pass that has not been closed.
  std::vector<std::string> Flush();

 private:
  bool inPass_ = false;
  std::string pass_;  // "Clustering iteration 3/10"
  int moved_ = 0, still_ = 0, reseeded_ = 0;
  double largest_ = 0.0;
};

}  // namespace qorvane
