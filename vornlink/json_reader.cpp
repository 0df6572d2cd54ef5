/*
 * Turns one complete JSON text into a tree of Node values by recursive descent, and lets callers
 * look up members and convert numbers in that tree. parse() builds a fresh Reader for each call;
 * document() reads one value, and value() picks the routine for its first character, with array()
 * and object() calling back into value() for their contents. The routines share one cursor that
 * only moves forward, and the first failure stores its reason and unwinds through false returns.
 * Numbers are checked against the grammar but kept as text, so conversion waits until integer() or
 * number() is called. Strings are decoded and copied, so the tree does not refer to the input
 * afterwards.
 */
#include "json_reader.h"

#include <charconv>
#include <cstdlib>
#include <system_error>

#include "vornlink/wire.h"

namespace vornlink::json {
namespace {

class Reader {
 public:
  // Keeps only a view, so the caller's text must stay alive until document() returns.
  explicit Reader(std::string_view text) : s_(text) {}

  // On failure the partly built tree is dropped and `error` gets the reason with the zero-based
  // byte offset where reading stopped; on success `error` is left untouched. Empty input gives
  // "unexpected end of the document at byte 0".
  std::optional<Node> document(std::string& error) {
    Node root;
    if (!value(root, 0)) {
      error = error_ + " at byte " + std::to_string(pos_);
      return std::nullopt;
    }
    skip_blanks();
    // Exactly one value is allowed: "1 2" stops here at byte 2, and "01" at byte 1, because
    // number() ends after a leading zero.
    if (pos_ != s_.size()) {
      error = "unexpected text after the document at byte " + std::to_string(pos_);
      return std::nullopt;
    }
    return root;
  }

 private:
  // Returns false so that a caller can record the reason and leave in one statement.
  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  void skip_blanks() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return fail("unknown literal");
    pos_ += word.size();
    return true;
  }

  // `depth` counts the containers around this value: 0 for the root, one more for each array or
  // object entered.
  bool value(Node& out, std::size_t depth) {
    skip_blanks();
    if (pos_ >= s_.size()) return fail("unexpected end of the document");
    switch (s_[pos_]) {
      case 'n':
        out.type = Node::Type::kNull;
        return literal("null");
      case 't':
        out.type = Node::Type::kBool;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.type = Node::Type::kBool;
        out.boolean = false;
        return literal("false");
      case '"':
        out.type = Node::Type::kString;
        return string(out.text);
      case '[':
        out.type = Node::Type::kArray;
        return array(out, depth + 1);
      case '{':
        out.type = Node::Type::kObject;
        return object(out, depth + 1);
      default:
        // Any other character is tried as a number, so a stray one such as "x" is reported by
        // number() as "unexpected character".
        out.type = Node::Type::kNumber;
        return number(out.text);
    }
  }

  bool array(Node& out, std::size_t depth) {
    // Checked before any element is read, which bounds the recursion and so the stack that hostile
    // nesting could use.
    if (depth > kMaxDepth) return fail("nested too deeply");
    ++pos_;  // [
    skip_blanks();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      out.items.emplace_back();
      // The element is parsed in place. The reference stays valid because the nested call grows
      // only the child's own items, not this vector.
      if (!value(out.items.back(), depth)) return false;
      skip_blanks();
      if (pos_ >= s_.size()) return fail("unterminated array");
      if (s_[pos_] == ',') {
        ++pos_;
        // A comma commits to another element, so "[1,]" fails when value() meets the bracket.
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return fail("expected ',' or ']'");
    }
  }

  bool object(Node& out, std::size_t depth) {
    if (depth > kMaxDepth) return fail("nested too deeply");
    ++pos_;  // {
    skip_blanks();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_blanks();
      if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a member name");
      std::string key;
      if (!string(key)) return false;
      skip_blanks();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':'");
      ++pos_;
      // Name and value are appended as a pair: member_names[i] belongs to items[i], which
      // Node::member() relies on. A repeated name is not refused; both entries are kept in
      // document order.
      out.member_names.push_back(std::move(key));
      out.items.emplace_back();
      if (!value(out.items.back(), depth)) return false;
      skip_blanks();
      if (pos_ >= s_.size()) return fail("unterminated object");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return fail("expected ',' or '}'");
    }
  }

  bool hex4(std::uint32_t& out) {
    if (pos_ + 4 > s_.size()) return fail("short \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return fail("bad \\u escape");
      }
    }
    return true;
  }

  // Encodes one code point in one to four bytes: U+00E9 becomes C3 A9. It does no checking itself;
  // string() has already refused lone surrogates, and a surrogate pair cannot exceed U+10FFFF.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Appends to `out` without clearing it, so it must start empty; both callers pass a fresh
  // string.
  bool string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (pos_ >= s_.size()) return fail("unterminated string");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("control character in a string");
      if (c >= 0x80) {
        std::size_t bad = 0;
        // Ill-formed bytes fail the parse here rather than being replaced by U+FFFD, so text is
        // never silently changed.
        const std::size_t n = wire::utf8_sequence_length(s_, pos_, bad);
        if (n == 0) return fail("invalid UTF-8 in a string");
        out.append(s_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return fail("unterminated escape");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (s_.substr(pos_, 2) != "\\u") return fail("unpaired surrogate");
            pos_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("unpaired surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("unpaired surrogate");
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return fail("unknown escape");
      }
    }
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool number(std::string& out) {
    const std::size_t start = pos_;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return fail("unexpected character");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return fail("digits expected after '.'");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return fail("digits expected in the exponent");
    }
    // The original spelling is kept, so no precision is lost before the caller chooses integer()
    // or number().
    out.assign(s_.substr(start, pos_ - start));
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

// Linear search; with a repeated name the first entry wins. The pointer leads into this node's
// items, so it is valid only while they are unchanged. Null means either no such member or not an
// object.
const Node* Node::member(std::string_view key) const {
  if (type != Type::kObject) return nullptr;
  for (std::size_t i = 0; i < member_names.size(); ++i) {
    if (member_names[i] == key) return &items[i];
  }
  return nullptr;
}

// Decided by spelling, not by value: "1.0" and "1e3" give nothing although they are whole. So does
// 9223372036854775808, one above the 64-bit maximum, which number() can still return as a double.
std::optional<std::int64_t> Node::integer() const {
  if (type != Type::kNumber || text.find_first_of(".eE") != std::string::npos) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> Node::number() const {
  if (type != Type::kNumber) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc() && end == text.data() + text.size()) return v;
  // from_chars refuses subnormal magnitudes as out of range; strtod reads them (and gives the
  // infinities for magnitudes beyond a double).
  if (ec == std::errc::result_out_of_range) return std::strtod(text.c_str(), nullptr);
  return std::nullopt;
}

std::optional<Node> parse(std::string_view text, std::string& error) {
  return Reader(text).document(error);
}

}  // namespace vornlink::json
