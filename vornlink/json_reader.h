// A small strict JSON reader (RFC 8259) for the driver's answers, so that the driver needs no
// library beyond OpenSSL. Nesting is limited to kMaxDepth levels (the answers nest three deep),
// so a hostile peer cannot exhaust the stack; strings must be valid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornlink::json {

inline constexpr std::size_t kMaxDepth = 32;

struct Node {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  // kNumber: the number's text as written (valid JSON number syntax); kString: the decoded text.
  std::string text;
  std::vector<Node> items;               // kArray: the elements; kObject: the members' values
  std::vector<std::string> member_names;  // kObject: the members' names, in document order

  // The member named `key`, or nullptr.
  const Node* member(std::string_view key) const;
  // kNumber written without fraction or exponent, within 64 bits.
  std::optional<std::int64_t> integer() const;
  std::optional<double> number() const;
};

// The document, or nullopt with `error` describing the first fault.
std::optional<Node> parse(std::string_view text, std::string& error);

}  // namespace vornlink::json
