// What `vorn service` prints of fetched records: the service table, the task table, the text
// view of one service and the published-ports cell they share. Pure: the caller passes the
// current time and writes the text unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "vorn-cli/api/service.hpp"
#include "vorn-cli/api/task.hpp"
#include "vorn-cli/cmd/tree.hpp"
#include "vorn-cli/output.hpp"

namespace vorn::cli::cmd::service {

// Node ID to host name.
using NodeNames = std::map<std::string, std::string, std::less<>>;

// "*:8080->80/tcp, *:5353->53/udp": the published ports in list order; "" when none is.
std::string service_ports(std::span<const api::cluster::PortConfig> ports);
// service_ports appended to `out`.
void append_service_ports(std::string& out, std::span<const api::cluster::PortConfig> ports);
void append_service_ports(std::string& out, std::span<const api::cluster::TaskLinePort> ports);

// The service table, or the short IDs alone with `quiet`.
std::string render_ls(const std::vector<api::cluster::Service>& services, const LsArgs& args);

// render_ls built one service at a time, so that a long list is never held as records.
class ServiceTable {
 public:
  explicit ServiceTable(const LsArgs& args);
  void add(const api::cluster::Service& service);
  void add(const api::cluster::ServiceLine& service);
  std::string render() const;

 private:
  template <class S>
  void add_row(const S& service);
  bool quiet_;
  std::string ids_;
  Table table_;
};

// The task table in the given order, or the task IDs alone with `quiet`; `now` in Unix seconds.
std::string render_ps(const std::vector<api::cluster::Task>& tasks, const NodeNames& nodes,
                      bool no_trunc, bool quiet, std::int64_t now);

// render_ps built one task at a time: each task keeps only its cells, and the NODE cells are
// looked up when the table is rendered, so the node list may come after the tasks. The table is
// laid out as Table lays out its rows, straight from the kept cells.
class TaskTable {
 public:
  TaskTable(bool no_trunc, bool quiet, std::int64_t now);
  void add(const api::cluster::Task& task);
  void add(const api::cluster::TaskLine& task);
  std::size_t size() const { return ends_.size() / kCells; }
  // Room for the rows of a task list answer of `answer_bytes` bytes. A row's cells are a small
  // part of its task's JSON: room that is reserved and never used costs no memory.
  void reserve_for_answer(std::size_t answer_bytes);
  // Drops the rows added after the first `rows`.
  void truncate(std::size_t rows);
  // A table of the same options and time without rows: rows may be added to it on another
  // thread, then appended here.
  TaskTable part() const { return TaskTable(no_trunc_, quiet_, now_); }
  // Adds the rows of `rows` from its row `from` on, as adding their tasks here would.
  void append(TaskTable&& rows, std::size_t from);
  std::string render(const NodeNames& nodes) const;
  // The same text handed to `write` in pieces of some tens of kilobytes, in order, so that a long
  // table is never held whole.
  void render(const NodeNames& nodes, const std::function<void(std::string_view)>& write) const;

 private:
  template <class T>
  void add_row(const T& task);
  // A row's cells in this order, its NODE cell holding the node ID until render looks up its
  // name. All rows' cells are kept in one text (`cells_`, each cell ending at its `ends_` entry):
  // a long task list costs no allocation per cell and no moving of rows as the list grows.
  enum Cell : std::size_t { kId, kName, kImage, kNode, kDesired, kState, kErr, kPorts, kCells };
  // Ends the cell just appended and widens its column's length to it.
  void end_cell(Cell column);
  std::string_view cell(std::size_t row, Cell column) const;
  // A NODE cell as render writes it: the node's name (or its ID when no name is known) and its
  // width in characters.
  struct NodeCell {
    std::string_view name;
    std::size_t width;
  };
  // The distinct NODE cells and each row's index among them: each node ID is looked up once and a
  // name's width is counted once.
  struct NodeColumn {
    std::vector<NodeCell> cells;
    std::vector<std::uint32_t> row_cell;
  };
  NodeColumn node_column(const NodeNames& nodes, bool ascii) const;
  // Each column's width in characters (`widths`) and its longest cell in bytes (`longest`).
  void column_widths(const NodeColumn& node_column, bool ascii, std::size_t* widths,
                     std::size_t* longest) const;
  void render_ids(const std::function<void(std::string_view)>& write) const;
  // Appends `text` with its first letter in upper case; the last text and its result are kept,
  // since the tasks of a listing share a handful of states.
  static void append_capitalized(std::string& out, std::string_view text, std::string& last,
                                 std::string& last_result);
  bool no_trunc_;
  bool quiet_;
  std::int64_t now_;
  std::string cells_;
  std::vector<std::size_t> ends_;
  // The longest cell of each column in bytes (NODE's is worked out by render): its width when
  // every cell is ASCII, which render finds in one pass over all the cells.
  std::size_t lengths_[kCells] = {};
  std::string last_timestamp_;
  std::string last_age_;
  std::string last_desired_;
  std::string last_desired_cell_;
  std::string last_state_;
  std::string last_state_cell_;
};

// The text view of one service.
std::string pretty(const api::cluster::Service& service);

}  // namespace vorn::cli::cmd::service
