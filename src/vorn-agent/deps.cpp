/*
 * Keeps secrets and configs in two separate maps behind one shared mutex. The public methods only
 * pick the map and its log texts; four templates do the work, so both kinds behave alike. Objects
 * are stored as pointers to const: a writer swaps the pointer and never alters an object that a
 * reader may hold. Putting and resetting build the new objects and let go of the old ones outside
 * the lock.
 */
#include "vorn-agent/deps.hpp"

#include <mutex>

#include "vorn-base/log/log.hpp"

namespace vorn::agent {

namespace {

template <typename T>
using SharedMap = std::map<std::string, std::shared_ptr<const T>>;

struct KindTexts {
  const char* id_field;
  const char* assigned;
  const char* withdrawn;
  const char* replaced;
};
constexpr KindTexts kSecretTexts{"secret_id", "secret assigned", "secret withdrawn",
                                 "secret set replaced from a complete assignment snapshot"};
constexpr KindTexts kConfigTexts{"config_id", "config assigned", "config withdrawn",
                                 "config set replaced from a complete assignment snapshot"};

template <typename T>
void put_into(std::shared_mutex& mutex, SharedMap<T>& map, T object, const KindTexts& texts) {
  // Taken before the object is moved from on the next line.
  const std::string id = object.id.str();
  auto shared = std::make_shared<const T>(std::move(object));
  // Lives outside the locked block: if this was the last reference, the old object is freed after
  // the mutex is released.
  std::shared_ptr<const T> previous;
  {
    std::unique_lock lock(mutex);
    // For a new id operator[] makes an empty slot, so previous ends up null and the event says
    // replaced=false.
    auto& slot = map[id];
    previous = std::exchange(slot, std::move(shared));
  }
  VORN_DEBUG(kDepsTarget)
      .field(texts.id_field, id)
      .field("replaced", previous != nullptr)
      .message("{}", texts.assigned);
}

template <typename T>
void remove_from(std::shared_mutex& mutex, SharedMap<T>& map, const core::Id& id,
                 const KindTexts& texts) {
  // Stays 0 for an unknown id, which is then neither an error nor an event.
  std::size_t removed = 0;
  {
    std::unique_lock lock(mutex);
    removed = map.erase(id.str());
  }
  if (removed != 0)
    VORN_DEBUG(kDepsTarget).field(texts.id_field, id.str()).message("{}", texts.withdrawn);
}

template <typename T>
void reset_into(std::shared_mutex& mutex, SharedMap<T>& map, std::vector<T> objects,
                const KindTexts& texts) {
  // Filled before the lock is taken, so readers see the old set or the new one, never a mix.
  SharedMap<T> fresh;
  for (T& object : objects) {
    const std::string id = object.id.str();
    fresh[id] = std::make_shared<const T>(std::move(object));
  }
  SharedMap<T> old;
  {
    std::unique_lock lock(mutex);
    // Has to come before the swap: map still holds the old set, and fresh has not been moved from
    // yet.
    VORN_DEBUG(kDepsTarget)
        .field("was", map.size())
        .field("now", fresh.size())
        .message("{}", texts.replaced);
    old = std::exchange(map, std::move(fresh));
  }
}

template <typename T>
std::shared_ptr<const T> look_up(std::shared_mutex& mutex, const SharedMap<T>& map,
                                 const core::Id& id) {
  std::shared_lock lock(mutex);
  const auto found = map.find(id.str());
  // The pointer is copied while the shared lock is held, so the object outlives a removal that
  // follows at once.
  return found == map.end() ? nullptr : found->second;
}

}  // namespace

void DependencyStore::put_config(core::Config config) {
  put_into(mutex_, inner_.configs, std::move(config), kConfigTexts);
}
void DependencyStore::put_secret(core::Secret secret) {
  put_into(mutex_, inner_.secrets, std::move(secret), kSecretTexts);
}
void DependencyStore::remove_config(const core::Id& id) {
  remove_from(mutex_, inner_.configs, id, kConfigTexts);
}
void DependencyStore::remove_secret(const core::Id& id) {
  remove_from(mutex_, inner_.secrets, id, kSecretTexts);
}
void DependencyStore::reset_configs(std::vector<core::Config> configs) {
  reset_into(mutex_, inner_.configs, std::move(configs), kConfigTexts);
}
void DependencyStore::reset_secrets(std::vector<core::Secret> secrets) {
  reset_into(mutex_, inner_.secrets, std::move(secrets), kSecretTexts);
}
std::shared_ptr<const core::Config> DependencyStore::config(const core::Id& id) const {
  return look_up(mutex_, inner_.configs, id);
}
std::shared_ptr<const core::Secret> DependencyStore::secret(const core::Id& id) const {
  return look_up(mutex_, inner_.secrets, id);
}

}  // namespace vorn::agent
