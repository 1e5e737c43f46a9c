// Fuzzes the responder's reader of outside input: any datagram parses to a query or a parse
// error, and nothing else escapes. A parsed query's key is derived, both replies encode within
// 512 bytes, and the reply's echoed question parses back to the same question.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vorn-overlay/dns/dns.hpp"

using namespace vorn::overlay::dns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan datagram(data, size);
  const auto parsed = parse_query(datagram);
  if (!parsed) {
    (void)describe(parsed.error());
    return 0;
  }
  (void)parsed->question.name.to_key();
  (void)parsed->question.name.display();
  std::vector<boost::asio::ip::address> addresses;
  for (std::size_t i = 0; i < 40; ++i) {
    if (i % 3 == 0) {
      addresses.emplace_back(boost::asio::ip::address_v6::loopback());
    } else {
      addresses.emplace_back(boost::asio::ip::make_address_v4(0x0a000000U + i));
    }
  }
  const Bytes answer = AnswerReply{addresses, *parsed, 30, true, true}.encode();
  if (answer.size() > kMaxReplySize) __builtin_trap();
  const Bytes status =
      StatusReply{parsed->question, parsed->id, Rcode::name_error, parsed->rd, false, false}
          .encode();
  if (!is_response(status) || peek_id(status) != parsed->id) __builtin_trap();
  // The echoed question reads back as the question it came from (as a query once QR is cleared).
  Bytes again = status;
  again[2] &= 0x7f;
  const auto reparsed = parse_query(again);
  if (!reparsed || reparsed->question != parsed->question) __builtin_trap();
  return 0;
}
