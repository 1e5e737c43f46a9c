/*
 * Implements secrets and configs with one set of templates, each given a kind struct that supplies
 * the types, the store lookups and the word used in messages. Requests are checked against a view
 * of the manager's store; creating and removing then go through a proposal, while listing and
 * inspecting just copy objects out. The lookup and in-use rules live in the inner namespace, so
 * that the exported functions and the backend's operations share them.
 */
#include "vorn-backend/secrets.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "vorn-backend/secret_backend.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::backend {

namespace secrets {

namespace {

// What differs between the two kinds.
struct SecretKind {
  using Object = core::Secret;
  using Spec = core::SecretSpec;
  // The word goes into error texts and log messages and also forms the log field's key, as in
  // "secret_id".
  static constexpr std::string_view word = "secret";
  static constexpr core::ObjectKind store_kind = core::ObjectKind::Secret;
  static cluster::Shared<Object> by_id(const cluster::StoreView& v, const core::Id& id) {
    return v.secret(id);
  }
  static cluster::Shared<Object> by_name(const cluster::StoreView& v, std::string_view n) {
    return v.secret_by_name(n);
  }
  static std::vector<cluster::Shared<Object>> all(const cluster::StoreView& v) {
    return v.secrets();
  }
  // The predicate receives just the id, which hides that the two reference types name that field
  // differently. An empty list references nothing.
  template <class F>
  static bool references(const core::ContainerSpec& spec, F&& is_it) {
    return std::any_of(spec.secrets.begin(), spec.secrets.end(),
                       [&](const core::SecretReference& r) { return is_it(r.secret_id); });
  }
};

// The templates use these members by name, so anything added to one kind for them has to be added
// to the other as well.
struct ConfigKind {
  using Object = core::Config;
  using Spec = core::ConfigSpec;
  static constexpr std::string_view word = "config";
  static constexpr core::ObjectKind store_kind = core::ObjectKind::Config;
  static cluster::Shared<Object> by_id(const cluster::StoreView& v, const core::Id& id) {
    return v.config(id);
  }
  static cluster::Shared<Object> by_name(const cluster::StoreView& v, std::string_view n) {
    return v.config_by_name(n);
  }
  static std::vector<cluster::Shared<Object>> all(const cluster::StoreView& v) {
    return v.configs();
  }
  template <class F>
  static bool references(const core::ContainerSpec& spec, F&& is_it) {
    return std::any_of(spec.configs.begin(), spec.configs.end(),
                       [&](const core::ConfigReference& r) { return is_it(r.config_id); });
  }
};

// Finds an object by full id, then by exact name, then by id prefix, and returns a copy that
// outlives the view. The order settles clashes: an object named "ab" wins over others whose ids
// begin with "ab". Blank text is refused first, so it never gets as far as the prefix match.
template <class K>
typename K::Object resolve(const cluster::StoreView& view, std::string_view reference) {
  const std::string_view text = vorn::trim_whitespace(reference);
  if (text.empty()) {
    throw BackendError::not_found(fmt::format("no {} id or name given", K::word));
  }
  // The form is tested before the id is built. Text that looks like an id but matches none goes on
  // to the name lookup, so an object whose name has the form of an id can still be found.
  if (core::is_valid_id(text)) {
    if (auto object = K::by_id(view, core::Id::checked(std::string(text)))) return *object;
  }
  if (auto object = K::by_name(view, text)) return *object;
  std::vector<cluster::Shared<typename K::Object>> matches;
  for (const auto& o : K::all(view)) {
    if (o->id.matches_prefix(text)) matches.push_back(o);
  }
  if (matches.empty()) throw BackendError::not_found(fmt::format("no such {}: {}", K::word, text));
  // A prefix shared by several objects is a conflict and not a guess, which matters because
  // removal resolves its target here too.
  if (matches.size() > 1) {
    throw BackendError::conflict(fmt::format("{} {} is ambiguous: it matches {} {}s", K::word, text,
                                             matches.size(), K::word));
  }
  return *matches.front();
}

// Lists the names of the services that hold the object, sorted and without repeats. Tasks are read
// as well as services because a task carries its own spec: one still running from before a service
// update can hold an object that the service's present spec no longer names.
template <class K>
std::vector<std::string> users(const cluster::StoreView& view, const core::Id& id) {
  const auto is_it = [&](const core::Id& referenced) { return referenced == id; };
  std::vector<std::string> names;
  for (const auto& s : view.services()) {
    if (K::references(s->spec.task.container, is_it) && !s->spec.annotations.name.empty()) {
      names.push_back(s->spec.annotations.name);
    }
  }
  for (const auto& t : view.tasks()) {
    // A task that has ended no longer needs the object, so it does not stand in the way of a
    // removal.
    if (core::is_terminal(t->status.state)) continue;
    // A removed service holds nothing: its tasks are being taken down, and the answer must not
    // name a service that is gone (the engine looks at services alone).
    if (t->service_id && !view.service(*t->service_id)) continue;
    if (K::references(t->spec.container, is_it) && !t->service_annotations.name.empty()) {
      names.push_back(t->service_annotations.name);
    }
  }
  // A service and its tasks give the same name, and unique drops only neighbours that are equal,
  // so the sort has to come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

// The template is local to this source file, so these plain functions are how other code reaches
// it for each kind.
core::Secret resolve_secret(const cluster::StoreView& view, std::string_view reference) {
  return resolve<SecretKind>(view, reference);
}

core::Config resolve_config(const cluster::StoreView& view, std::string_view reference) {
  return resolve<ConfigKind>(view, reference);
}

// Looks each reference up by its full id and overwrites the name it carries with the stored one,
// so a name sent by the caller never has to agree with the id. An unknown id is an invalid request
// here, not a missing object. The spec is edited in place, so references before the failing one
// have already been rewritten when it throws.
void resolve_spec_references(const cluster::StoreView& view, core::ServiceSpec& spec) {
  for (auto& reference : spec.task.container.secrets) {
    auto secret = view.secret(reference.secret_id);
    if (!secret) {
      throw BackendError::invalid(fmt::format("secret not found: {}", reference.secret_id));
    }
    reference.secret_name = secret->spec.annotations.name;
  }
  for (auto& reference : spec.task.container.configs) {
    auto config = view.config(reference.config_id);
    if (!config) {
      throw BackendError::invalid(fmt::format("config not found: {}", reference.config_id));
    }
    reference.config_name = config->spec.annotations.name;
  }
}

// Answers no value when nobody uses the object, which callers take as leave to remove it. At most
// four names are printed: six users give the first four followed by "and 2 more".
std::optional<std::string> in_use_reason(std::string_view kind, std::string_view name,
                                         const std::vector<std::string>& users) {
  if (users.empty()) return std::nullopt;
  // Capping the count at the number of users also keeps the end of the joined range inside the
  // vector.
  const std::size_t shown = std::min<std::size_t>(users.size(), 4);
  std::string list = fmt::format("{}", fmt::join(users.begin(), users.begin() + shown, ", "));
  if (users.size() > shown) list = fmt::format("{} and {} more", list, users.size() - shown);
  return fmt::format("{} {} is in use by the following service(s): {}. Update or remove them first",
                     kind, name, list);
}

std::vector<std::string> secret_users(const cluster::StoreView& view, const core::Id& id) {
  return users<SecretKind>(view, id);
}

std::vector<std::string> config_users(const cluster::StoreView& view, const core::Id& id) {
  return users<ConfigKind>(view, id);
}

}  // namespace secrets

namespace {

// Refuses a name that is taken, then proposes the new object together with a claim on its name,
// and answers the new id once that has committed.
template <class K>
boost::asio::awaitable<std::string> create_object(const BackendAccess& backend,
                                                  typename K::Spec spec) {
  const ManagerCore manager_now = backend.manager();
  // The name is copied because the spec is moved away below, while the claim, the errors and the
  // log still need it.
  const std::string name = spec.annotations.name;
  const auto taken = [&] {
    return BackendError::conflict(fmt::format("a {} named {} already exists", K::word, name));
  };
  {
    // This early check spares a proposal for a name already in use. The view is released at the
    // end of the block, so no snapshot is held while the proposal is awaited.
    const cluster::StoreView view = manager_now.store.view();
    if (K::by_name(view, name)) throw taken();
  }
  typename K::Object object;
  object.id = core::Id::generate();
  object.meta = core::Meta::create();
  // The size is read before the move empties the spec. The log gets this number and never the data
  // itself.
  const std::size_t bytes = spec.data.size();
  object.spec = std::move(spec);
  const std::string id = object.id.str();
  // The view's check, made again where the create commits: of two creates of one name that both
  // passed it, the second to commit is refused.
  std::vector<core::StoreClaim> claims{core::StoreClaim::name(K::store_kind, object.id, name)};
  // The object is moved here, so its id had to be copied into the string and the claim beforehand.
  auto actions = actions_of(core::StoreAction::create(core::StoreObject{std::move(object)}));
  const std::string what = fmt::format("create the {}", K::word);
  auto committed = co_await backend.propose_claiming(std::move(actions), std::move(claims), what);
  // A create that loses the race for the name gets the same error as one stopped by the early
  // check, so callers have a single case to handle.
  if (!committed) throw taken();
  VORN_INFO(secrets::kTarget)
      .field(fmt::format("{}_id", K::word), id)
      .field("name", name)
      .field("bytes", bytes)
      .message("{} created", K::word);
  co_return id;
}

// Copies the objects out and sorts them once the view is released. Objects with equal names keep
// the order in which the store gave them.
template <class K>
std::vector<typename K::Object> list_objects(const BackendAccess& backend) {
  const ManagerCore manager_now = backend.manager();
  std::vector<typename K::Object> out;
  {
    const cluster::StoreView view = manager_now.store.view();
    for (const auto& o : K::all(view)) out.push_back(*o);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.spec.annotations.name < b.spec.annotations.name;
  });
  return out;
}

template <class K>
typename K::Object inspect_object(const BackendAccess& backend, std::string_view reference) {
  const ManagerCore manager_now = backend.manager();
  const cluster::StoreView view = manager_now.store.view();
  return secrets::resolve<K>(view, reference);
}

// Resolves the reference, refuses if the object is in use, and otherwise proposes its removal.
template <class K>
boost::asio::awaitable<void> remove_object(const BackendAccess& backend,
                                           std::string_view reference) {
  const ManagerCore manager_now = backend.manager();
  typename K::Object object;
  {
    const cluster::StoreView view = manager_now.store.view();
    // The reference and its users are read from the same view, so both answers describe one state
    // of the store.
    object = secrets::resolve<K>(view, reference);
    const auto users = secrets::users<K>(view, object.id);
    if (auto reason = secrets::in_use_reason(K::word, object.spec.annotations.name, users)) {
      throw BackendError::conflict(std::move(*reason));
    }
  }
  // The action carries the resolved id and not the caller's text, so a name or prefix is not
  // interpreted a second time when the removal is applied.
  auto actions = actions_of(core::StoreAction::remove(K::store_kind, object.id));
  const std::string what = fmt::format("remove the {}", K::word);
  co_await backend.propose_via_leader(std::move(actions), what);
  VORN_INFO(secrets::kTarget)
      .field(fmt::format("{}_id", K::word), object.id.str())
      .field("name", object.spec.annotations.name)
      .message("{} removed", K::word);
}

}  // namespace

using secrets::ConfigKind;
using secrets::SecretKind;

SecretBackend::Op<std::string> SecretBackend::create_secret(core::SecretSpec spec) const {
  co_return co_await create_object<SecretKind>(access_, std::move(spec));
}
// The helper is a plain function; calling it inside a coroutine means that whatever it throws
// reaches the caller when the operation is awaited.
SecretBackend::Op<std::vector<core::Secret>> SecretBackend::list_secrets() const {
  co_return list_objects<SecretKind>(access_);
}
SecretBackend::Op<core::Secret> SecretBackend::inspect_secret(std::string_view secret) const {
  co_return inspect_object<SecretKind>(access_, secret);
}
// The argument is a view of the caller's text and the coroutine starts only when awaited, so that
// text must stay alive until then. The helper is done with it before it waits on the proposal.
SecretBackend::Op<void> SecretBackend::remove_secret(std::string_view secret) const {
  co_await remove_object<SecretKind>(access_, secret);
}
SecretBackend::Op<std::string> SecretBackend::create_config(core::ConfigSpec spec) const {
  co_return co_await create_object<ConfigKind>(access_, std::move(spec));
}
SecretBackend::Op<std::vector<core::Config>> SecretBackend::list_configs() const {
  co_return list_objects<ConfigKind>(access_);
}
SecretBackend::Op<core::Config> SecretBackend::inspect_config(std::string_view config) const {
  co_return inspect_object<ConfigKind>(access_, config);
}
SecretBackend::Op<void> SecretBackend::remove_config(std::string_view config) const {
  co_await remove_object<ConfigKind>(access_, config);
}

}  // namespace vorn::backend
