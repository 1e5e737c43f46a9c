/*
 * Implements the lookups on a request and the factories for the kinds of answer. The request
 * accessors split the target on demand and return views into the request's own strings, so those
 * views last only while the request is alive and unchanged. Header lookups on both sides share one
 * scan that ignores ASCII case. Query and path decoding check the escapes first and report
 * malformed input as nullopt rather than by throwing.
 */
#include "vorn-api/server/exchange.hpp"

#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/pct_string_view.hpp>
#include <nlohmann/json.hpp>

namespace vorn::api {

namespace {

// Folds only A to Z, so the result does not depend on the locale; other bytes must match exactly.
bool same_name(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace

std::string_view Request::path() const {
  const std::string_view t = target;
  // Without a '?', find gives npos and substr takes the whole target; "?all=1" leaves an empty
  // path, answered as "/".
  const std::string_view p = t.substr(0, t.find('?'));
  return p.empty() ? std::string_view("/") : p;
}

std::optional<std::string_view> Request::query() const {
  const std::string_view t = target;
  const auto mark = t.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  // For "/info?" this is an empty view, not nullopt: the mark was there.
  return t.substr(mark + 1);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  return find_header(headers, name);
}

std::optional<std::map<std::string, std::string>> Request::query_map() const {
  std::map<std::string, std::string> out;
  const auto q = query();
  if (!q || q->empty()) return out;
  // Checked up front because params_view throws on a malformed string.
  if (!boost::urls::parse_query(*q)) return std::nullopt;
  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  const boost::urls::params_view params(*q, form);
  for (const auto& param : params) {
    // A key without '=' maps to an empty string: "all&x=1&x=2" gives all="" and x="2".
    out.insert_or_assign(param.key, param.has_value ? param.value : std::string());
  }
  return out;
}

void Answer::set_header(std::string_view name, std::string value) {
  // Removes entries in any letter case, so "server" and "Server" never stand side by side after a
  // set.
  std::erase_if(headers, [name](const auto& h) { return same_name(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> Answer::header(std::string_view name) const {
  return find_header(headers, name);
}

Answer Answer::json(unsigned status, std::string document) {
  Answer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", "application/json");
  a.body = std::move(document);
  return a;
}

Answer Answer::empty(unsigned status) {
  Answer a;
  a.status = status;
  return a;
}

Answer Answer::text(unsigned status, std::string text) {
  Answer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  a.body = std::move(text);
  return a;
}

Answer Answer::json_error(unsigned status, std::string_view message) {
  // Compact output; the replace handler swaps invalid UTF-8 for U+FFFD, where the default one
  // would throw while an error is being answered.
  return json(status, nlohmann::json{{"message", std::string(message)}}.dump(
                          -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Answer Answer::streamed(std::string content_type, AsyncStream<std::string> body) {
  Answer a;
  // The header takes a copy, since the next line moves the string into the stream.
  a.headers.emplace_back("Content-Type", content_type);
  a.stream.emplace(StreamAnswer{std::move(content_type), std::move(body)});
  return a;
}

Answer Answer::upgraded(std::string protocol, UpgradeAnswer::Task task) {
  Answer a;
  a.status = 101;
  a.headers.emplace_back("Connection", "Upgrade");
  a.headers.emplace_back("Upgrade", std::move(protocol));
  a.upgrade.emplace(UpgradeAnswer{std::move(task)});
  return a;
}

// A '+' stays as it is, unlike in query_map, where it becomes a space.
std::optional<std::string> percent_decode(std::string_view segment) {
  auto checked = boost::urls::make_pct_string_view(segment);
  if (!checked) return std::nullopt;
  return checked->decode();
}

}  // namespace vorn::api
