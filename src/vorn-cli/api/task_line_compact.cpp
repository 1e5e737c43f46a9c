/*
 * Reads one task from compact JSON text straight into a TaskLine, without building a JSON tree.
 * Control goes down from read_compact through one method for each nested object; each hands the
 * cursor a callback that must consume the value of the key it is given, by storing or skipping it.
 * A false from any level ends the whole reading, and means only that this reader does not take the
 * text, not that the text is bad JSON. The stored texts are views, so the text must outlive the
 * task.
 */
#include "vorn-cli/api/compact_json.hpp"
#include "vorn-cli/api/task.hpp"

namespace vorn::cli::api::cluster {
namespace {

using compact::key_is;

// The task reader over the daemon's compact form (see compact::Cursor).
class CompactTask : public compact::Cursor {
 public:
  using Cursor::Cursor;

  bool task(TaskLine& t) {
    // One bit for each shown key, distinct within this object. The check stands before the read,
    // so a repeated key is refused before its value can replace the first.
    unsigned seen = 0;
    return object([&](std::string_view key) {
      // The length picks the few names worth comparing: ServiceID, with 9 characters, is skipped
      // at once, while Slot, with 4, is compared with Name and Spec first. A new key must go under
      // the case of its own length.
      switch (key.size()) {
        case 2:
          if (key_is(key, "ID")) return once(seen, 1) && text(t.id);
          break;
        case 4:
          if (key_is(key, "Name")) return once(seen, 2) && text(t.name);
          if (key_is(key, "Spec")) return once(seen, 4) && nullable([&] { return spec(t.spec); });
          break;
        case 6:
          if (key_is(key, "NodeID")) return once(seen, 8) && text(t.node_id);
          if (key_is(key, "Status"))
            return once(seen, 16) && nullable([&] { return status(t.status); });
          break;
        case 12:
          if (key_is(key, "DesiredState")) return once(seen, 32) && text(t.desired_state);
          break;
        default:
          break;
      }
      return skip();
    });
  }

 private:
  bool spec(TaskLineTemplate& spec) {
    unsigned seen = 0;
    return object([&](std::string_view key) {
      if (key_is(key, "ContainerSpec"))
        return once(seen, 1) && nullable([&] { return container(spec.container_spec); });
      return skip();
    });
  }

  bool container(TaskLineContainer& container) {
    unsigned seen = 0;
    return object([&](std::string_view key) {
      if (key_is(key, "Image")) return once(seen, 1) && text(container.image);
      return skip();
    });
  }

  bool status(TaskLineStatus& status) {
    unsigned seen = 0;
    return object([&](std::string_view key) {
      if (key_is(key, "Timestamp")) return once(seen, 1) && text(status.timestamp);
      if (key_is(key, "State")) return once(seen, 2) && text(status.state);
      if (key_is(key, "Message")) return once(seen, 4) && text(status.message);
      if (key_is(key, "Err")) return once(seen, 8) && text(status.err);
      if (key_is(key, "PortStatus"))
        return once(seen, 16) && nullable([&] { return port_status(status.port_status); });
      return skip();
    });
  }

  bool port_status(TaskLinePortStatus& port_status) {
    unsigned seen = 0;
    return object([&](std::string_view key) {
      if (key_is(key, "Ports")) {
        // A null list leaves no ports, but a null inside the list is refused, because port is
        // called without nullable.
        return once(seen, 1) && nullable([&] {
                 return array([&] {
                   port_status.ports.emplace_back();
                   return port(port_status.ports.back());
                 });
               });
      }
      return skip();
    });
  }

  bool port(TaskLinePort& port) {
    // Starts at 0 for each port, so two ports may both name Protocol while one port may not name
    // it twice.
    unsigned seen = 0;
    return object([&](std::string_view key) {
      if (key_is(key, "Protocol")) return once(seen, 1) && text(port.protocol);
      // The target is 32 bits wide: 4294967296 is refused, as are -1 and 1.0, and null leaves 0.
      if (key_is(key, "TargetPort")) return once(seen, 2) && count(port.target_port);
      if (key_is(key, "PublishedPort")) return once(seen, 4) && count(port.published_port);
      if (key_is(key, "PublishMode")) return once(seen, 8) && text(port.publish_mode);
      return skip();
    });
  }
};

}  // namespace

bool read_compact(std::string_view text, std::size_t& pos, TaskLine& task) {
  // Every member back to its default; the port list keeps its room for the next task.
  auto ports = std::move(task.status.port_status.ports);
  ports.clear();
  // Must follow the move of the ports, or their storage would be lost. Without this reset, a task
  // that has no Name key would show the name of the task read before it.
  task = TaskLine{};
  task.status.port_status.ports = std::move(ports);
  CompactTask cursor(text, pos);
  const bool read = cursor.task(task);
  // Set on failure too, when the task may already be partly filled and must not be used.
  pos = cursor.offset();
  return read;
}

}  // namespace vorn::cli::api::cluster
