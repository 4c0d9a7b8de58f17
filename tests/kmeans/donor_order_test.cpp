// The donor order of the empty-cluster rule: greatest spread first, the
// lower index first on equal spreads, also where more clusters tie than a
// sort orders by insertion (more than 16).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "algorithms/kmeans/kmeans_donors.h"

namespace {

TEST(DonorOrder, GreatestSpreadFirstLowerIndexOnTies) {
  struct Case {
    const char* name;
    std::vector<float> spread;
    std::vector<int32_t> want;
  };
  std::vector<Case> cases;
  cases.push_back({"none has spread", {0.0f, 0.0f, 0.0f}, {}});
  cases.push_back({"distinct spreads", {1.0f, 0.0f, 9.0f, 4.0f}, {2, 3, 0}});
  // 40 clusters: every third empty, the rest of one spread but two larger.
  Case many{"many equal spreads", std::vector<float>(40, 0.0f), {}};
  for (int32_t j = 0; j < 40; ++j) {
    if (j % 3 != 0) many.spread[static_cast<size_t>(j)] = 25.0f;
  }
  many.spread[29] = 100.0f;
  many.spread[38] = 100.0f;
  many.want = {29, 38};
  for (int32_t j = 0; j < 40; ++j) {
    if (j % 3 != 0 && j != 29 && j != 38) many.want.push_back(j);
  }
  cases.push_back(many);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int32_t> donors(c.spread.size(), -1);
    const int32_t n = vantrel::DonorOrder(c.spread.data(), static_cast<int32_t>(c.spread.size()), donors.data());
    donors.resize(static_cast<size_t>(n));
    EXPECT_EQ(donors, c.want);
  }
}

}  // namespace
