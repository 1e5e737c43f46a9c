#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#include "vorn-cli/api/task.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorn::cli::api::cluster {
namespace {

bool compact_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `key` is the literal. A key of 9 to 16 bytes is compared as its first and last eight
// bytes: for those lengths the compiler calls memcmp, which costs more than the compare.
template <std::size_t N>
bool compact_key(std::string_view key, const char (&literal)[N]) {
  constexpr std::size_t n = N - 1;
  if (key.size() != n) return false;
  if constexpr (n > 8 && n <= 16) {
    std::uint64_t head;
    std::uint64_t tail;
    std::uint64_t literal_head;
    std::uint64_t literal_tail;
    std::memcpy(&head, key.data(), 8);
    std::memcpy(&tail, key.data() + n - 8, 8);
    std::memcpy(&literal_head, literal, 8);
    std::memcpy(&literal_tail, literal + n - 8, 8);
    return head == literal_head && tail == literal_tail;
  } else {
    return std::memcmp(key.data(), literal, n) == 0;
  }
}

// A cursor over the form the daemon writes its answers in. Every step answers false at anything
// else (blanks, escapes, non-ASCII text, a value of another type, a repeated key, the end of the
// text): the JSON reader then reads the task from its start.
class CompactTask {
 public:
  CompactTask(std::string_view text, std::size_t pos)
      : start_(text.data()), p_(text.data() + pos), end_(text.data() + text.size()) {}

  std::size_t offset() const { return static_cast<std::size_t>(p_ - start_); }

  bool task(TaskLine& t) {
    unsigned seen = 0;
    return object([&](std::string_view key) {
      switch (key.size()) {
        case 2:
          if (compact_key(key, "ID")) return once(seen, 1) && text(t.id);
          break;
        case 4:
          if (compact_key(key, "Name")) return once(seen, 2) && text(t.name);
          if (compact_key(key, "Spec"))
            return once(seen, 4) && nullable([&] { return spec(t.spec); });
          break;
        case 6:
          if (compact_key(key, "NodeID")) return once(seen, 8) && text(t.node_id);
          if (compact_key(key, "Status"))
            return once(seen, 16) && nullable([&] { return status(t.status); });
          break;
        case 12:
          if (compact_key(key, "DesiredState")) return once(seen, 32) && text(t.desired_state);
          break;
        default:
          break;
      }
      return skip(0);
    });
  }

 private:
  static constexpr int kSkipDepth = 32;

  bool eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  // A key seen again is the reader's duplicate-field failure.
  static bool once(unsigned& seen, unsigned bit) {
    if ((seen & bit) != 0) return false;
    seen |= bit;
    return true;
  }

  // A string of printable ASCII without escapes: its text is its bytes.
  bool plain(std::string_view& out) {
    if (!eat('"')) return false;
    const char* const s = p_;
#if defined(__SSE2__)
    // Sixteen bytes at a time: the first quote, backslash, control or non-ASCII byte is found
    // at once, and most strings end within their first sixteen bytes.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    while (end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // A byte is below 0x20 when the unsigned minimum with 0x1F leaves it unchanged.
      const __m128i special =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                       _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special) | _mm_movemask_epi8(v));
      if (mask == 0) {
        p_ += 16;
        continue;
      }
      p_ += std::countr_zero(mask);
      if (*p_ != '"') return false;
      out = std::string_view(s, static_cast<std::size_t>(p_ - s));
      ++p_;
      return true;
    }
#endif
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(s, static_cast<std::size_t>(p_ - s));
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++p_;
    }
    return false;
  }

  // A null value reads as the field's default, as the table's records read it.
  template <class Read>
  bool nullable(Read read) {
    if (p_ != end_ && *p_ == 'n') return literal("null");
    return read();
  }

  bool text(std::string_view& out) {
    return nullable([&] { return plain(out); });
  }

  bool count(std::uint32_t& out) {
    return nullable([&] {
      std::uint64_t value = 0;
      const char* const s = p_;
      while (p_ != end_ && compact_digit(*p_)) {
        value = value * 10 + static_cast<std::uint64_t>(*p_ - '0');
        ++p_;
        if (p_ - s > 10) return false;
      }
      if (p_ == s || (*s == '0' && p_ - s > 1)) return false;
      if (value > std::numeric_limits<std::uint32_t>::max()) return false;
      // A fraction or an exponent makes it a float, which the reader refuses.
      if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
      out = static_cast<std::uint32_t>(value);
      return true;
    });
  }

  // `{`, each member's key and `member(key)` for its value, `}`.
  template <class Member>
  bool object(Member member) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    for (;;) {
      std::string_view key;
      if (!plain(key) || !eat(':') || !member(key)) return false;
      if (eat(',')) continue;
      return eat('}');
    }
  }

  template <class Element>
  bool array(Element element) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    for (;;) {
      if (!element()) return false;
      if (eat(',')) continue;
      return eat(']');
    }
  }

  // Any value whose key the table does not read, checked as the reader checks what it skips.
  bool skip(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        std::string_view ignored;
        return plain(ignored);
      }
      case '{':
        return depth < kSkipDepth && object([&](std::string_view) { return skip(depth + 1); });
      case '[':
        return depth < kSkipDepth && array([&] { return skip(depth + 1); });
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  // An integer or a decimal fraction; exponents are left to the reader.
  bool number() {
    eat('-');
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && compact_digit(*p_)) return false;
    } else if (compact_digit(*p_)) {
      while (p_ != end_ && compact_digit(*p_)) ++p_;
    } else {
      return false;
    }
    if (eat('.')) {
      const char* const s = p_;
      while (p_ != end_ && compact_digit(*p_)) ++p_;
      if (p_ == s) return false;
    }
    return p_ == end_ || (*p_ != 'e' && *p_ != 'E');
  }

  bool spec(TaskLineTemplate& spec) {
    unsigned seen = 0;
    return object([&](std::string_view key) {
      if (compact_key(key, "ContainerSpec"))
        return once(seen, 1) && nullable([&] { return container(spec.container_spec); });
      return skip(0);
    });
  }

  bool container(TaskLineContainer& container) {
    unsigned seen = 0;
    return object([&](std::string_view key) {
      if (compact_key(key, "Image")) return once(seen, 1) && text(container.image);
      return skip(0);
    });
  }

  bool status(TaskLineStatus& status) {
    unsigned seen = 0;
    return object([&](std::string_view key) {
      if (compact_key(key, "Timestamp")) return once(seen, 1) && text(status.timestamp);
      if (compact_key(key, "State")) return once(seen, 2) && text(status.state);
      if (compact_key(key, "Message")) return once(seen, 4) && text(status.message);
      if (compact_key(key, "Err")) return once(seen, 8) && text(status.err);
      if (compact_key(key, "PortStatus"))
        return once(seen, 16) && nullable([&] { return port_status(status.port_status); });
      return skip(0);
    });
  }

  bool port_status(TaskLinePortStatus& port_status) {
    unsigned seen = 0;
    return object([&](std::string_view key) {
      if (compact_key(key, "Ports")) {
        return once(seen, 1) && nullable([&] {
                 return array([&] {
                   port_status.ports.emplace_back();
                   return port(port_status.ports.back());
                 });
               });
      }
      return skip(0);
    });
  }

  bool port(TaskLinePort& port) {
    unsigned seen = 0;
    return object([&](std::string_view key) {
      if (compact_key(key, "Protocol")) return once(seen, 1) && text(port.protocol);
      if (compact_key(key, "TargetPort")) return once(seen, 2) && count(port.target_port);
      if (compact_key(key, "PublishedPort")) return once(seen, 4) && count(port.published_port);
      if (compact_key(key, "PublishMode")) return once(seen, 8) && text(port.publish_mode);
      return skip(0);
    });
  }

  const char* start_;
  const char* p_;
  const char* end_;
};

}  // namespace

bool read_compact(std::string_view text, std::size_t& pos, TaskLine& task) {
  // Every member back to its default; the port list keeps its room for the next task.
  auto ports = std::move(task.status.port_status.ports);
  ports.clear();
  task = TaskLine{};
  task.status.port_status.ports = std::move(ports);
  CompactTask cursor(text, pos);
  const bool read = cursor.task(task);
  pos = cursor.offset();
  return read;
}

}  // namespace vorn::cli::api::cluster
