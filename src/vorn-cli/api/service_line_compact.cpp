/*
 * Reads one service of the daemon's compact JSON straight into a ServiceLine, storing the shown
 * members and passing over the rest. read_compact resets the record, runs a CompactService from
 * the given offset and hands back the offset it reached. Each nested reader gives object() a
 * callback per key, and a false from any level ends the whole read. That false means only that
 * this reader does not take the text; the JSON reader may still read it.
 */
#include "vorn-cli/api/compact_json.hpp"
#include "vorn-cli/api/service.hpp"

namespace vorn::cli::api::cluster {
namespace {

using compact::key_is;

// The service reader over the daemon's compact form (see compact::Cursor).
class CompactService : public compact::Cursor {
 public:
  using Cursor::Cursor;

  bool service(ServiceLine& s) {
    // One bit per named key: a second "ID" finds bit 1 already set and ends the read. Each object
    // level needs its own mask, and each key in it a distinct power of two.
    unsigned seen = 0;
    return object([&](std::string_view key) {
      // The length picks the only candidate before any bytes are compared. A key of matching
      // length but another name, such as "Name" with 4, breaks out to skip().
      switch (key.size()) {
        case 2:
          if (key_is(key, "ID")) return once(seen, 1) && text(s.id);
          break;
        case 4:
          if (key_is(key, "Spec")) return once(seen, 2) && nullable([&] { return spec(s.spec); });
          break;
        case 8:
          if (key_is(key, "Endpoint"))
            return once(seen, 4) && nullable([&] { return endpoint(s.endpoint); });
          break;
        case 13:
          if (key_is(key, "ServiceStatus")) {
            return once(seen, 8) && nullable([&] {
                     // Created inside the nullable callback, so null leaves the status unset while
                     // {} gives a status with default counts.
                     s.service_status.emplace();
                     return status(*s.service_status);
                   });
          }
          break;
        default:
          break;
      }
      return skip();
    });
  }

 private:
  bool spec(ServiceLineSpec& spec) {
    unsigned seen = 0;
    return object([&](std::string_view key) {
      if (key_is(key, "Name")) return once(seen, 1) && text(spec.name);
      if (key_is(key, "TaskTemplate"))
        return once(seen, 2) && nullable([&] { return task_template(spec.task_template); });
      if (key_is(key, "Mode")) return once(seen, 4) && nullable([&] { return mode(spec.mode); });
      return skip();
    });
  }

  bool task_template(TaskLineTemplate& task_template) {
    unsigned seen = 0;
    return object([&](std::string_view key) {
      if (key_is(key, "ContainerSpec")) {
        return once(seen, 1) && nullable([&] {
                 unsigned image_seen = 0;
                 return object([&](std::string_view inner) {
                   if (key_is(inner, "Image"))
                     return once(image_seen, 1) && text(task_template.container_spec.image);
                   return skip();
                 });
               });
      }
      return skip();
    });
  }

  // An optional count: null gives no value.
  bool optional_count(std::optional<std::uint64_t>& out) {
    // Null leaves `out` as it was, which is empty because read_compact starts from a default
    // record and once() bars a second write.
    if (p_ != end_ && *p_ == 'n') return compact::pass_word(p_, end_, "null");
    std::uint64_t value = 0;
    if (!count(value)) return false;
    out = value;
    return true;
  }

  // A mode without settings reads from any object or an empty list.
  bool settingless(std::optional<GlobalMode>& out) {
    if (p_ != end_ && *p_ == 'n') return compact::pass_word(p_, end_, "null");
    // Only the first bytes are checked: {"k":1} and [] pass, while [1] and true are refused. The
    // end is tested before p_[1] is read.
    if (p_ == end_ || (*p_ != '{' && !(*p_ == '[' && p_ + 1 != end_ && p_[1] == ']'))) return false;
    if (!skip()) return false;
    out.emplace();
    return true;
  }

  bool mode(ServiceMode& mode) {
    unsigned seen = 0;
    return object([&](std::string_view key) {
      if (key_is(key, "Replicated")) {
        if (!once(seen, 1)) return false;
        if (p_ != end_ && *p_ == 'n') return compact::pass_word(p_, end_, "null");
        // Set before the object is read, so {"Replicated":{}} is a replicated mode without a
        // count, unlike null, which leaves the mode unset.
        mode.replicated.emplace();
        unsigned replicas_seen = 0;
        return object([&](std::string_view inner) {
          if (key_is(inner, "Replicas"))
            return once(replicas_seen, 1) && optional_count(mode.replicated->replicas);
          return skip();
        });
      }
      if (key_is(key, "Global")) return once(seen, 2) && settingless(mode.global);
      if (key_is(key, "ReplicatedJob")) {
        if (!once(seen, 4)) return false;
        if (p_ != end_ && *p_ == 'n') return compact::pass_word(p_, end_, "null");
        mode.replicated_job.emplace();
        // Separate from the outer `seen`, whose bits 1 and 2 already stand for Replicated and
        // Global.
        unsigned job_seen = 0;
        return object([&](std::string_view inner) {
          if (key_is(inner, "MaxConcurrent"))
            return once(job_seen, 1) && optional_count(mode.replicated_job->max_concurrent);
          if (key_is(inner, "TotalCompletions"))
            return once(job_seen, 2) && optional_count(mode.replicated_job->total_completions);
          return skip();
        });
      }
      if (key_is(key, "GlobalJob")) return once(seen, 8) && settingless(mode.global_job);
      return skip();
    });
  }

  bool endpoint(ServiceEndpoint& endpoint) {
    unsigned seen = 0;
    return object([&](std::string_view key) {
      if (key_is(key, "Ports")) {
        return once(seen, 1) && nullable([&] {
                 return array([&] {
                   // The element is added first and filled in place; a read that fails midway
                   // leaves a partial port at the back.
                   endpoint.ports.emplace_back();
                   return port(endpoint.ports.back());
                 });
               });
      }
      return skip();
    });
  }

  // A published port of the daemon's keys; one with other keys, which the record keeps, is left
  // to the JSON reader.
  bool port(PortConfig& port) {
    unsigned seen = 0;
    return object([&](std::string_view key) {
      std::string_view view;
      if (key_is(key, "Protocol")) {
        if (!once(seen, 1) || !text(view)) return false;
        port.protocol.assign(view);
        return true;
      }
      if (key_is(key, "TargetPort")) return once(seen, 2) && count(port.target_port);
      if (key_is(key, "PublishedPort")) return once(seen, 4) && count(port.published_port);
      if (key_is(key, "PublishMode")) {
        if (!once(seen, 8) || !text(view)) return false;
        port.publish_mode.assign(view);
        return true;
      }
      // Returning false here, not skip(), gives up the whole service, so no port taken by this
      // reader has lost a key that belongs in `extra`.
      return false;
    });
  }

  bool status(ServiceStatus& status) {
    unsigned seen = 0;
    return object([&](std::string_view key) {
      if (key_is(key, "RunningTasks")) return once(seen, 1) && count(status.running_tasks);
      if (key_is(key, "DesiredTasks")) return once(seen, 2) && count(status.desired_tasks);
      return skip();
    });
  }
};

}  // namespace

// `pos` is moved on failure too, and `service` may then be half filled, so a caller must use
// neither as a result when this returns false.
bool read_compact(std::string_view text, std::size_t& pos, ServiceLine& service) {
  // Every member back to its default; the port list keeps its room for the next service.
  auto ports = std::move(service.endpoint.ports);
  // clear() destroys the ports but keeps the vector's capacity, which the assignment of a fresh
  // ServiceLine would otherwise drop.
  ports.clear();
  service = ServiceLine{};
  service.endpoint.ports = std::move(ports);
  CompactService cursor(text, pos);
  const bool read = cursor.service(service);
  pos = cursor.offset();
  return read;
}

}  // namespace vorn::cli::api::cluster
