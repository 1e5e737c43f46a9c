#include "vorn-cli/cmd/service_render.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <unordered_map>

#include "vorn-base/text/text.hpp"
#include "vorn-cli/cmd/service_spec.hpp"
#include "vorn-cli/format.hpp"
#include "vorn-cli/output.hpp"

namespace vorn::cli::cmd::service {

using api::cluster::ServiceMode;

namespace {

std::string mode_word(const ServiceMode& mode) {
  if (mode.global) return "global";
  if (mode.replicated_job) return "replicated-job";
  if (mode.global_job) return "global-job";
  return "replicated";
}

template <class S>
std::string replicas_cell(const S& service) {
  if (const auto& status = service.service_status)
    return fmt::format("{}/{}", status->running_tasks, status->desired_tasks);
  if (const auto& replicated = service.spec.mode.replicated)
    return fmt::format("0/{}", replicated->replicas.value_or(1));
  return "0/0";
}

// The decimal digits of `n` appended (a ports cell is built for every row of a long table).
void append_port_number(std::string& out, std::uint32_t n) {
  char digits[10];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// The task name without its last ".part", unless the only "." starts the name.
std::string_view task_name_view(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// The ports cell of either port record.
template <class Port>
void append_ports_cell(std::string& out, std::span<const Port> ports) {
  bool first = true;
  for (const auto& port : ports) {
    if (port.published_port == 0) continue;
    if (!first) out += ", ";
    first = false;
    out += "*:";
    append_port_number(out, port.published_port);
    out += "->";
    append_port_number(out, port.target_port);
    out += '/';
    out += port.protocol.empty() ? std::string_view("tcp") : std::string_view(port.protocol);
  }
}

}  // namespace

std::string service_ports(std::span<const api::cluster::PortConfig> ports) {
  std::string out;
  append_service_ports(out, ports);
  return out;
}

void append_service_ports(std::string& out, std::span<const api::cluster::PortConfig> ports) {
  append_ports_cell(out, ports);
}

void append_service_ports(std::string& out, std::span<const api::cluster::TaskLinePort> ports) {
  append_ports_cell(out, ports);
}

ServiceTable::ServiceTable(const LsArgs& args)
    : quiet_(args.quiet), table_({"ID", "NAME", "MODE", "REPLICAS", "IMAGE", "PORTS"}) {}

void ServiceTable::add(const api::cluster::Service& service) { add_row(service); }

void ServiceTable::add(const api::cluster::ServiceLine& service) { add_row(service); }

template <class S>
void ServiceTable::add_row(const S& s) {
  if (quiet_) {
    ids_ += id_cell(s.id, false);
    ids_ += '\n';
    return;
  }
  table_.push({id_cell(s.id, false), s.spec.name, mode_word(s.spec.mode), replicas_cell(s),
               s.spec.task_template.container_spec.image, service_ports(s.endpoint.ports)});
}

std::string ServiceTable::render() const { return quiet_ ? ids_ : table_.render(); }

std::string render_ls(const std::vector<api::cluster::Service>& services, const LsArgs& args) {
  ServiceTable table(args);
  for (const auto& s : services) table.add(s);
  return table.render();
}

TaskTable::TaskTable(bool no_trunc, bool quiet, std::int64_t now)
    : no_trunc_(no_trunc), quiet_(quiet), now_(now) {}

void TaskTable::add(const api::cluster::Task& task) { add_row(task); }

void TaskTable::add(const api::cluster::TaskLine& task) { add_row(task); }

void TaskTable::reserve_for_answer(std::size_t answer_bytes) {
  // A row keeps at most about a third of its task's bytes and a task takes at least 64 bytes
  // of JSON (the tables of long lists, where growing by copies shows, are far from both).
  cells_.reserve(cells_.size() + answer_bytes / 2);
  ends_.reserve(ends_.size() + answer_bytes / 64 * kCells);
}

void TaskTable::end_cell(Cell column) {
  const std::size_t start = ends_.empty() ? 0 : ends_.back();
  ends_.push_back(cells_.size());
  lengths_[column] = std::max(lengths_[column], cells_.size() - start);
}

void TaskTable::append_capitalized(std::string& out, std::string_view text, std::string& last,
                                   std::string& last_result) {
  if (text != last) {
    last = text;
    last_result = capitalize(text);
  }
  out += last_result;
}

template <class T>
void TaskTable::add_row(const T& t) {
  cells_ += id_cell_view(t.id, no_trunc_);
  end_cell(kId);
  if (quiet_) {
    for (std::size_t i = kName; i < kCells; ++i) ends_.push_back(cells_.size());
    return;
  }
  cells_ += task_name_view(t.name);
  end_cell(kName);
  cells_ += t.spec.container_spec.image;
  end_cell(kImage);
  cells_ += t.node_id;
  end_cell(kNode);
  append_capitalized(cells_, t.desired_state, last_desired_, last_desired_cell_);
  end_cell(kDesired);
  append_capitalized(cells_, t.status.state, last_state_, last_state_cell_);
  // Tasks started together share their timestamp: its age is worked out once for a run of them.
  if (t.status.timestamp != last_timestamp_) {
    last_timestamp_ = t.status.timestamp;
    last_age_ = timestamp_cell(last_timestamp_, now_);
  }
  if (!last_age_.empty()) {
    cells_ += ' ';
    cells_ += last_age_;
  }
  end_cell(kState);
  cells_ += t.status.err;
  end_cell(kErr);
  append_service_ports(cells_, t.status.port_status.ports);
  end_cell(kPorts);
}

void TaskTable::truncate(std::size_t rows) {
  if (rows >= size()) return;
  ends_.resize(rows * kCells);
  cells_.resize(ends_.empty() ? 0 : ends_.back());
  // The dropped rows may have held the longest cells.
  for (std::size_t c = 0; c < kCells; ++c) {
    lengths_[c] = 0;
    for (std::size_t r = 0; r < rows; ++r)
      lengths_[c] = std::max(lengths_[c], cell(r, static_cast<Cell>(c)).size());
  }
}

void TaskTable::append(TaskTable&& rows, std::size_t from) {
  if (from >= rows.size()) return;
  const std::size_t first_cell = from * kCells;
  const std::size_t start = first_cell == 0 ? 0 : rows.ends_[first_cell - 1];
  const std::size_t base = cells_.size();
  cells_.append(rows.cells_, start);
  // The lengths are those of the rows taken: a dropped row may hold a column's longest cell.
  std::size_t previous = start;
  for (std::size_t i = first_cell; i < rows.ends_.size(); ++i) {
    const std::size_t end = rows.ends_[i];
    ends_.push_back(base + (end - start));
    const std::size_t column = i % kCells;
    lengths_[column] = std::max(lengths_[column], end - previous);
    previous = end;
  }
}

std::string_view TaskTable::cell(std::size_t row, Cell column) const {
  const std::size_t index = row * kCells + column;
  const std::size_t start = index == 0 ? 0 : ends_[index - 1];
  return std::string_view(cells_).substr(start, ends_[index] - start);
}

std::string TaskTable::render(const NodeNames& nodes) const {
  std::string out;
  render(nodes, [&](std::string_view piece) { out += piece; });
  return out;
}

namespace {

// The text goes out whenever a piece of this size is full: a long table's text would be
// megabytes of fresh pages, faulted in one by one, and written once.
constexpr std::size_t kPieceBytes = 64 * 1024;

constexpr std::string_view kTaskHeaders[] = {
    "ID", "NAME", "IMAGE", "NODE", "DESIRED STATE", "CURRENT STATE", "ERROR", "PORTS"};

}  // namespace

void TaskTable::render_ids(const std::function<void(std::string_view)>& write) const {
  std::string out;
  out.reserve(2 * kPieceBytes);
  for (std::size_t r = 0; r < size(); ++r) {
    out += cell(r, kId);
    out += '\n';
    if (out.size() >= kPieceBytes) {
      write(out);
      out.clear();
    }
  }
  if (!out.empty()) write(out);
}

TaskTable::NodeColumn TaskTable::node_column(const NodeNames& nodes, bool ascii) const {
  std::unordered_map<std::string_view, NodeCell> names;
  names.reserve(nodes.size());
  for (const auto& [id, name] : nodes) names.emplace(id, NodeCell{name, char_count(name)});
  NodeColumn column;
  column.row_cell.resize(size());
  std::unordered_map<std::string_view, std::uint32_t> index;
  for (std::size_t r = 0; r < size(); ++r) {
    const std::string_view id = cell(r, kNode);
    const auto [at, fresh] = index.try_emplace(id, column.cells.size());
    if (fresh) {
      const auto found = names.find(id);
      column.cells.push_back(
          found != names.end() ? found->second : NodeCell{id, ascii ? id.size() : char_count(id)});
    }
    column.row_cell[r] = at->second;
  }
  return column;
}

void TaskTable::column_widths(const NodeColumn& node_column, bool ascii, std::size_t* widths,
                              std::size_t* longest) const {
  for (std::size_t c = 0; c < kCells; ++c) {
    widths[c] = kTaskHeaders[c].size();
    longest[c] = std::max(kTaskHeaders[c].size(), lengths_[c]);
    if (c == kNode) continue;
    if (ascii) {
      widths[c] = std::max(widths[c], lengths_[c]);
    } else {
      for (std::size_t r = 0; r < size(); ++r)
        widths[c] = std::max(widths[c], char_count(cell(r, static_cast<Cell>(c))));
    }
  }
  for (const auto& node : node_column.cells) {
    widths[kNode] = std::max(widths[kNode], node.width);
    longest[kNode] = std::max(longest[kNode], node.name.size());
  }
}

void TaskTable::render(const NodeNames& nodes,
                       const std::function<void(std::string_view)>& write) const {
  if (quiet_) {
    render_ids(write);
    return;
  }
  const std::size_t rows = size();
  // When all the cells together have as many characters as bytes, each cell does (a cell has
  // at most as many), and a cell is as wide as it is long; otherwise its characters count.
  const bool ascii = char_count(cells_) == cells_.size();
  const auto cell_width = [&](std::string_view text) {
    return ascii ? text.size() : char_count(text);
  };
  const NodeColumn node_cells = node_column(nodes, ascii);
  std::size_t widths[kCells];
  std::size_t longest[kCells];
  column_widths(node_cells, ascii, widths, longest);
  // Rows are laid out in a buffer of a piece and the longest a row can be (each cell's bytes
  // and its padding), so that no copy into it checks its room.
  std::size_t row_room = 1;
  for (std::size_t c = 0; c < kCells; ++c) row_room += longest[c] + widths[c] + 3;
  // The buffer is blank before each piece: a cell's padding is only skipped over.
  std::string out(kPieceBytes + row_room, ' ');
  char* at = out.data();
  // Every column but the last is padded to its width and three blanks; the last never is.
  const auto put = [&](std::size_t column, std::string_view text, std::size_t width) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
    if (column + 1 < kCells) at += widths[column] - width + 3;
  };
  const auto end_line = [&](bool last) {
    *at++ = '\n';
    const auto held = static_cast<std::size_t>(at - out.data());
    if (held >= kPieceBytes || (last && held > 0)) {
      write(std::string_view(out.data(), held));
      std::memset(out.data(), ' ', held);
      at = out.data();
    }
  };
  for (std::size_t c = 0; c < kCells; ++c) put(c, kTaskHeaders[c], kTaskHeaders[c].size());
  end_line(rows == 0);
  std::size_t start = 0;  // where the next cell's text begins in cells_
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < kCells; ++c) {
      const std::size_t end = ends_[r * kCells + c];
      if (c == kNode) {
        const NodeCell& node = node_cells.cells[node_cells.row_cell[r]];
        put(c, node.name, node.width);
      } else {
        const std::string_view text(cells_.data() + start, end - start);
        put(c, text, cell_width(text));
      }
      start = end;
    }
    end_line(r + 1 == rows);
  }
}

std::string render_ps(const std::vector<api::cluster::Task>& tasks, const NodeNames& nodes,
                      bool no_trunc, bool quiet, std::int64_t now) {
  TaskTable table(no_trunc, quiet, now);
  for (const auto& t : tasks) table.add(t);
  return table.render(nodes);
}

std::string pretty(const api::cluster::Service& service) {
  const auto& spec = service.spec;
  const auto& task = spec.task_template;
  std::string out;
  out += fmt::format("ID:\t\t{}\n", service.id);
  out += fmt::format("Name:\t\t{}\n", spec.name);
  if (!spec.labels.empty()) {
    out += "Labels:\n";
    for (const auto& [key, value] : spec.labels) out += fmt::format(" {}={}\n", key, value);
  }
  out += fmt::format("Service Mode:\t{}\n", mode_word(spec.mode));
  if (const auto& replicated = spec.mode.replicated)
    out += fmt::format(" Replicas:\t{}\n", replicated->replicas.value_or(1));
  out += "ContainerSpec:\n";
  out += fmt::format(" Image:\t\t{}\n", task.container_spec.image);
  if (!task.container_spec.args.empty())
    out += fmt::format(" Args:\t\t{}\n", join(task.container_spec.args, " "));
  if (task.placement && !task.placement->constraints.empty()) {
    out += "Placement:\n";
    out += fmt::format(" Constraints:\t{}\n", join(task.placement->constraints, ", "));
  }
  if (task.resources && task.resources->limits) {
    const auto& limits = *task.resources->limits;
    out += "Resources:\n";
    if (limits.nano_cpus != 0 || limits.memory_bytes != 0) out += " Limits:\n";
    if (limits.nano_cpus != 0)
      out += fmt::format("  CPU:\t\t{}\n",
                         plain_decimal(static_cast<double>(limits.nano_cpus) / 1'000'000'000.0));
    if (limits.memory_bytes != 0)
      out += fmt::format("  Memory:\t{}\n", human_size(limits.memory_bytes));
  }
  if (const std::string ports = service_ports(service.endpoint.ports); !ports.empty())
    out += fmt::format("Ports:\n {}\n", ports);
  return out;
}

}  // namespace vorn::cli::cmd::service
