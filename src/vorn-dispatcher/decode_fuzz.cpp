// Fuzzes the dispatcher's readers of outside input: an assignment message (the agent's side),
// a status update and a node description (the manager's side). Any input decodes or fails with
// a CodecError; nothing else escapes. A decoded object encodes again and reads back equal.
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "vorn-base/log/log_filter.hpp"
#include "vorn-base/log/log_sink.hpp"
#include "vorn-dispatcher/codec.hpp"
#include "vorn-dispatcher/messages.hpp"

namespace {

using namespace vorn::dispatcher;

// Mirror warnings are expected on garbage; they are not what this fuzzes.
class QuietSink final : public vorn::logging::Sink {
 public:
  void write(const vorn::logging::Record&) noexcept override {}
};

void check_item(const AssignmentItem& item) {
  std::visit(
      [](const auto& object) {
        using T = std::remove_const_t<typename std::decay_t<decltype(object)>::element_type>;
        if constexpr (std::is_same_v<T, vorn::core::Task>) {
          if (decode_task(encode_task(*object).value()).value() != *object) __builtin_trap();
        } else if constexpr (std::is_same_v<T, vorn::core::Secret>) {
          if (decode_secret(encode_secret(*object).value()).value() != *object) __builtin_trap();
        } else if constexpr (std::is_same_v<T, vorn::core::Config>) {
          if (decode_config(encode_config(*object).value()).value() != *object) __builtin_trap();
        } else {
          if (decode_network(encode_network(*object).value()).value() != *object) {
            __builtin_trap();
          }
        }
      },
      item);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vorn::logging::ScopedDispatch quiet(vorn::logging::Filter::parse("off").value(),
                                                   std::make_shared<QuietSink>());
  // protobuf's own complaints about invalid UTF-8 are expected on garbage.
  static const bool silenced = (google::protobuf::SetLogHandler(nullptr), true);
  (void)silenced;
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      pb::AssignmentsMessage message;
      if (!message.ParseFromString(input)) return 0;
      const auto decoded = decode_message(message);
      if (!decoded) return 0;
      for (const auto& change : decoded->changes) {
        if (change.item) check_item(*change.item);
      }
      break;
    }
    case 1: {
      pb::TaskStatusUpdate update;
      if (!update.ParseFromString(input)) return 0;
      const auto decoded = decode_status(update);
      if (!decoded) return 0;
      const auto again = decode_status(encode_status(decoded->task_id, decoded->status).value());
      if (!again || again->status != decoded->status) __builtin_trap();
      break;
    }
    default: {
      const auto decoded = decode_description(input);
      if (!decoded || !*decoded) return 0;
      const auto again = decode_description(encode_description(**decoded).value());
      if (!again || *again != *decoded) __builtin_trap();
      break;
    }
  }
  return 0;
}
