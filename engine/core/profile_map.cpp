#include <algorithm>

#include "engine/core/profiles_manager.h"

namespace engine {

namespace {
// Where `id` is, or would be, in the positions.
std::vector<ProfileMap::iterator>::iterator position(std::vector<ProfileMap::iterator>& order, const GUID& id) {
  return std::lower_bound(order.begin(), order.end(), id,
                          [](const ProfileMap::iterator& e, const GUID& g) { return GuidBytesLess{}(e->first, g); });
}
}  // namespace

std::pair<ProfileMap::iterator, bool> ProfileMap::emplace(const GUID& id, std::unique_ptr<ProfileData> data) {
  // Room first, so that the positions cannot fail once the map has the entry.
  order_.reserve(map_.size() + 1);
  auto r = map_.emplace(id, std::move(data));
  if (r.second) order_.insert(position(order_, id), r.first);
  return r;
}

ProfileMap::iterator ProfileMap::erase(iterator it) {
  auto p = position(order_, it->first);
  if (p != order_.end() && *p == it) order_.erase(p);
  return map_.erase(it);
}

std::size_t ProfileMap::erase(const GUID& id) {
  auto it = map_.find(id);
  if (it == map_.end()) return 0;
  erase(it);
  return 1;
}

void ProfileMap::clear() {
  order_.clear();
  map_.clear();
}

}  // namespace engine
