/*
 * Condenses a stream of log texts, folding the lines of each k-means pass into one summary. Take
 * opens a pass at its heading and counts the cluster lines that follow; the next heading or any
 * other line closes it through Flush. Callers need a last Flush, or a pass still open at the end
 * is never shown.
 */
#include "log_view.h"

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
    m_inPass = true;
    m_pass = line;
    return out;
  }
  if (m_inPass) {
    int id = 0;
    long long count = 0;
    double dr = 0, dg = 0, db = 0;
    // Five conversions mean a cluster line, such as k3(120) moving by {3,4,0}, a distance of 5.
    if (std::sscanf(line.c_str(), "k%d(%lld) is moving by {%lf,%lf,%lf}", &id, &count, &dr, &dg, &db) == 5) {
      const double d = std::sqrt(dr * dr + dg * dg + db * db);
      if (d > 0.0) {
        ++m_moved;
      } else {
        ++m_still;
      }
      if (d > m_largest) m_largest = d;
      return {};
    }
    if (StartsWith(line, "qorClusterUI: moving cluster ") || StartsWith(line, "qorClusterUI: random re-seeding")) {
      ++m_reseeded;
      return {};
    }
  }
  // The summary goes out before the line that ended the pass, which keeps the log's order.
  std::vector<std::string> out = Flush();
  out.push_back(text);
  return out;
}

std::vector<std::string> LogSummary::Flush() {
  if (!m_inPass) return {};
  char text[160];
  std::snprintf(text, sizeof text, ": %d clusters moved (the largest by %.3g), %d stayed, %d empty ones re-seeded",
                m_moved, m_largest, m_still, m_reseeded);
  std::vector<std::string> out = {m_pass + text};
  m_inPass = false;
  m_moved = m_still = m_reseeded = 0;
  m_largest = 0.0;
  return out;
}

}  // namespace qorvane
