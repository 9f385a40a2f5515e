/*
 * Checks a map of bounded size that hands evicted entries back to the caller from put, so the
 * tests follow both what stays and what comes out.
 */
#include "zema/base/lru.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zema {
namespace {

TEST(LruMapTest, EvictsLeastRecentlyUsed) {
  LruMap<std::string, int> lru(2);
  EXPECT_TRUE(lru.put("a", 1).empty());
  EXPECT_TRUE(lru.put("b", 2).empty());
  ASSERT_NE(lru.get("a"), nullptr);  // a is now the most recent
  // The get above made b the oldest entry; without it, a would go.
  auto evicted = lru.put("c", 3);
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0].first, "b");
  EXPECT_EQ(evicted[0].second, 2);
  EXPECT_EQ(lru.get("b"), nullptr);
  EXPECT_EQ(*lru.get("a"), 1);
  EXPECT_EQ(lru.size(), 2u);

  // Replacing refreshes the key and drops the old value without evicting.
  EXPECT_TRUE(lru.put("c", 30).empty());
  // Storing c again made it newer than a, so a is evicted.
  evicted = lru.put("d", 4);
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0].first, "a");
  EXPECT_EQ(*lru.get("c"), 30);
}

TEST(LruMapTest, EraseClearAndZeroCapacity) {
  // unique_ptr can't be copied, so values must be moved in and out.
  LruMap<int, std::unique_ptr<int>> lru(3);
  lru.put(1, std::make_unique<int>(10));
  lru.put(2, std::make_unique<int>(20));
  auto gone = lru.erase(1);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(**gone, 10);
  EXPECT_FALSE(lru.erase(1).has_value());
  EXPECT_FALSE(lru.contains(1));
  EXPECT_TRUE(lru.contains(2));
  lru.clear();
  EXPECT_EQ(lru.size(), 0u);
  EXPECT_EQ(lru.get(2), nullptr);

  LruMap<int, int> none(0);
  // With no room at all, the new entry itself comes straight back.
  auto evicted = none.put(5, 50);
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0], std::make_pair(5, 50));
  EXPECT_EQ(none.size(), 0u);
}

}  // namespace
}  // namespace zema
