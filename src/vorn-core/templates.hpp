// The placeholders a service's task template may hold in its hostname, its environment and its
// mount sources, expanded for each task by the node that runs it (a stack's compose file passes
// them on as written): {{.Service.ID}}, {{.Service.Name}}, {{.Service.Labels}} and
// {{index .Service.Labels "key"}}, {{.Node.ID}}, {{.Node.Hostname}}, {{.Task.ID}}, {{.Task.Name}}
// and {{.Task.Slot}}, with blanks allowed inside the braces, and a string constant such as
// {{"{{"}}, which is how a literal "{{" is written (a "}}" inside quotes closes nothing). Anything
// else between "{{" and "}}" is refused naming the field it is in: a service is refused it at
// create, and a task that still holds one (written by an older version) is refused by its node.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "vorn-core/container.hpp"
#include "vorn-core/meta.hpp"

namespace vorn::core {
struct Task;
}  // namespace vorn::core

namespace vorn::core::templates {

// What the placeholders of one task stand for.
struct Context {
  std::string service_id;
  std::string service_name;
  Labels service_labels;
  std::string node_id;
  std::string node_hostname;
  std::string task_id;
  std::string task_name;  // "<service>.<slot part>.<task id>", as its container is named
  std::string task_slot;  // the shown slot, or the node's id for slot 0 (naming::shown_slot_part)
};

// The context of a task on the node named `node_hostname`.
Context context_of(const Task& task, std::string_view node_hostname);

// `text` with each placeholder replaced; the refusal names `field`.
tl::expected<std::string, std::string> expand(std::string_view text, std::string_view field,
                                              const Context& context);

// The hostname, environment and mount sources of `spec` expanded in place; the first refusal.
tl::expected<void, std::string> expand_spec(ContainerSpec& spec, const Context& context);

// Whether every placeholder of `spec` can be expanded; the first refusal.
tl::expected<void, std::string> check_spec(const ContainerSpec& spec);

}  // namespace vorn::core::templates
