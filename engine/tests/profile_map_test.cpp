// The profile map's positions stay those of map order through inserts and
// erases, so the profiles read by index are the map's, in its order.
#include <gtest/gtest.h>

#include <iterator>
#include <random>

#include "engine/core/profiles_manager.h"

namespace {

using engine::ProfileMap;

GUID guidOf(std::mt19937& rnd) {
  GUID g{};
  auto* b = reinterpret_cast<unsigned char*>(&g);
  for (std::size_t i = 0; i < sizeof g; ++i) b[i] = static_cast<unsigned char>(rnd());
  return g;
}

void expectPositionsMatchMapOrder(ProfileMap& map) {
  std::size_t i = 0;
  for (auto it = map.begin(); it != map.end(); ++it, ++i) ASSERT_EQ(map.at(i), it) << "index " << i;
  EXPECT_EQ(map.at(map.size()), map.end());
  EXPECT_EQ(map.at(map.size() + 7), map.end());
}

TEST(ProfileMap, PositionsFollowMapOrderThroughInsertsErasesAndClear) {
  std::mt19937 rnd(19);
  ProfileMap map;
  expectPositionsMatchMapOrder(map);
  std::vector<GUID> ids;
  for (int i = 0; i < 300; ++i) {
    ids.push_back(guidOf(rnd));
    ASSERT_TRUE(map.emplace(ids.back(), std::make_unique<engine::ProfileData>()).second);
  }
  // A repeated GUID changes nothing.
  EXPECT_FALSE(map.emplace(ids[5], std::make_unique<engine::ProfileData>()).second);
  EXPECT_EQ(map.size(), 300u);
  expectPositionsMatchMapOrder(map);

  // Erase by GUID and by iterator, from the front, the back and between.
  EXPECT_EQ(map.erase(map.begin()->first), 1u);
  map.erase(std::prev(map.end()));
  for (int i = 0; i < 100; ++i) map.erase(ids[static_cast<std::size_t>(i) * 3]);
  EXPECT_EQ(map.erase(guidOf(rnd)), 0u);
  expectPositionsMatchMapOrder(map);

  // Inserts after erases land in their places.
  for (int i = 0; i < 50; ++i) map.emplace(guidOf(rnd), std::make_unique<engine::ProfileData>());
  expectPositionsMatchMapOrder(map);

  map.clear();
  EXPECT_EQ(map.size(), 0u);
  expectPositionsMatchMapOrder(map);
  map.emplace(ids[1], std::make_unique<engine::ProfileData>());
  expectPositionsMatchMapOrder(map);
}

}  // namespace
