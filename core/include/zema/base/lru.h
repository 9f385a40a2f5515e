// LruMap: a map of at most `capacity` entries that forgets the least recently used one.
// get() and put() make an entry the most recent; put() hands back what it pushed out, so the
// owner can release it (a dataset resets the readers that leave its cache). It owns keys and
// values. Not thread-safe: the owner locks.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zema {

template <class K, class V, class Hash = std::hash<K>>
class LruMap {
 public:
  // Capacity 0 keeps nothing: put() returns the pair it was given.
  explicit LruMap(size_t capacity) : capacity_(capacity) {}

  size_t capacity() const { return capacity_; }
  size_t size() const { return index_.size(); }
  bool contains(const K& key) const { return index_.count(key) != 0; }

  // The value of `key`, made the most recent; nullptr when absent. The pointer stays valid
  // until the entry leaves the map.
  V* get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // Inserts or replaces `key` as the most recent entry and returns the entries evicted to
  // stay within capacity, least recent first. A replaced value is dropped, not returned.
  std::vector<std::pair<K, V>> put(K key, V value) {
    std::vector<std::pair<K, V>> evicted;
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
    } else {
      order_.emplace_front(std::move(key), std::move(value));
      index_.emplace(order_.front().first, order_.begin());
    }
    while (index_.size() > capacity_) {
      auto last = std::prev(order_.end());
      index_.erase(last->first);
      evicted.push_back(std::move(*last));
      order_.erase(last);
    }
    return evicted;
  }

  // Removes `key` and returns its value; nullopt when absent.
  std::optional<V> erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    auto node = it->second;
    index_.erase(it);
    std::optional<V> out(std::move(node->second));
    order_.erase(node);
    return out;
  }

  void clear() {
    index_.clear();
    order_.clear();
  }

 private:
  using Order = std::list<std::pair<K, V>>;  // most recent first
  size_t capacity_;
  Order order_;
  std::unordered_map<K, typename Order::iterator, Hash> index_;
};

}  // namespace zema
