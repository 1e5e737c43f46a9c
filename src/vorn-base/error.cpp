/*
 * Flattens an exception and its causes into a list of messages, outermost first, and lays that
 * list out as the block for a fatal exit. One helper rethrows a stored pointer to reach the
 * exception, the other takes its message and follows its cause; they call each other until no
 * cause is left.
 */
#include "vorn-base/error.hpp"

namespace vorn {
namespace {

void collect(const std::exception_ptr& ptr, std::vector<std::string>& out);

void collect_from(const std::exception& e, std::vector<std::string>& out) {
  out.emplace_back(e.what());
  // An Error's own cause goes first; the nested pointer is tried only when that cause is null.
  if (const auto* ve = dynamic_cast<const Error*>(&e); ve != nullptr && ve->cause()) {
    collect(ve->cause(), out);
    return;
  }
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
      nested != nullptr && nested->nested_ptr()) {
    collect(nested->nested_ptr(), out);
  }
}

void collect(const std::exception_ptr& ptr, std::vector<std::string>& out) {
  // Rethrowing a null pointer is undefined; returning here leaves the chain empty, which renders
  // as "unknown error".
  if (!ptr) return;
  try {
    std::rethrow_exception(ptr);
  } catch (const std::exception& e) {
    collect_from(e, out);
  } catch (...) {
    out.emplace_back("unknown error");
  }
}

// Appends `text`, putting `indent` before every line after the first.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const auto nl = text.find('\n', start);
    if (!first) out += indent;
    first = false;
    out += text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
}

std::string render(const std::vector<std::string>& chain) {
  std::string out = "Error: ";
  if (chain.empty()) {
    out += "unknown error\n";
    return out;
  }
  // Seven spaces, the width of "Error: ", line up later lines with the first.
  append_indented(out, chain.front(), "       ");
  out += '\n';
  if (chain.size() == 1) return out;
  out += "\nCaused by:\n";
  // The chain includes the outermost error, so more than 2 entries means at least two causes.
  const bool numbered = chain.size() > 2;
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (numbered) {
      // chain[1] prints as "    0: ", seven characters, which the continuation indent matches.
      out += fmt::format("{:>5}: ", i - 1);
      append_indented(out, chain[i], "       ");
    } else {
      out += "    ";
      append_indented(out, chain[i], "    ");
    }
    out += '\n';
  }
  return out;
}

}  // namespace

std::vector<std::string> error_chain(const std::exception& error) {
  std::vector<std::string> out;
  collect_from(error, out);
  return out;
}

std::vector<std::string> error_chain(const std::exception_ptr& error) {
  std::vector<std::string> out;
  collect(error, out);
  return out;
}

std::string render_fatal(const std::exception& error) { return render(error_chain(error)); }

std::string render_fatal(const std::exception_ptr& error) { return render(error_chain(error)); }

}  // namespace vorn
