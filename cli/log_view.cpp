/*
 * Condenses the k-means part of a stream of log texts. A pass heading is held back, the cluster
 * lines after it are counted instead of shown, and the next line of another kind closes the pass
 * and comes out after its summary. The caller must call Flush once the log ends, or the last pass
 * is lost.
 */
#include "cli/log_view.h"

#include <cmath>
#include <cstdio>

namespace qorvane {

namespace {

std::string Trimmed(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == '\n' || s[a] == '\r' || s[a] == ' ')) ++a;
  while (b > a && (s[b - 1] == '\n' || s[b - 1] == '\r' || s[b - 1] == ' ')) --b;
  return s.substr(a, b - a);
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

std::vector<std::string> LogSummary::Take(const std::string& text) {
  const std::string line = Trimmed(text);
  if (StartsWith(line, "Clustering iteration ")) {
    std::vector<std::string> out = Flush();
    inPass_ = true;
    pass_ = line;
    return out;
  }
  if (inPass_) {
    int id = 0;
    long long count = 0;
    double dr = 0, dg = 0, db = 0;
    // Five conversions mark a cluster's line; a move by {3,4,0} counts as moved, with distance 5.
    if (std::sscanf(line.c_str(), "k%d(%lld) is moving by {%lf,%lf,%lf}", &id, &count, &dr, &dg, &db) == 5) {
      const double d = std::sqrt(dr * dr + dg * dg + db * db);
      if (d > 0.0) {
        ++moved_;
      } else {
        ++still_;
      }
      if (d > largest_) largest_ = d;
      return {};
    }
    if (StartsWith(line, "qorClusterUI: moving cluster ") || StartsWith(line, "qorClusterUI: random re-seeding")) {
      ++reseeded_;
      return {};
    }
  }
  std::vector<std::string> out = Flush();
  // The text goes out untrimmed, behind the summary if a pass was open.
  out.push_back(text);
  return out;
}

std::vector<std::string> LogSummary::Flush() {
  if (!inPass_) return {};
  char text[160];
  std::snprintf(text, sizeof text, ": %d clusters moved (the largest by %.3g), %d stayed, %d empty ones re-seeded",
                moved_, largest_, still_, reseeded_);
  std::vector<std::string> out = {pass_ + text};
  inPass_ = false;
  moved_ = still_ = reseeded_ = 0;
  largest_ = 0.0;
  return out;
}

}  // namespace qorvane
