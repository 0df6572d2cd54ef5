/*
 * Turns SQL text into tokens and holds the keyword names, character classes and upper-casing that
 * this needs. tokenize() decodes one character, picks a rule from it and moves forward, so bad
 * input is skipped and at most the first problem is noted in the report. Words are read whole and
 * looked up in upper case; a word that is no keyword stays an identifier in its original spelling.
 * A byte that is not valid UTF-8 is passed around as a negative code point of length 1, which
 * callers check before using it. Message quoting shares the same decoder.
 */
#include "sql/parser/lexer.h"

#include <utf8proc.h>

#include <array>
#include <cstdio>
#include <string_view>
#include <unordered_map>

namespace vorndb::sql {
namespace {

// Indexed by the numeric value of Keyword, so the order must match the enum entry for entry. Debug
// output prints this spelling, while lookups use the upper-case form made from it.
constexpr std::array<std::string_view, kKeywordCount> kKeywordNames = {
    "Create",     "Drop",      "Use",    "Database",  "Table",     "Insert",  "Into",   "Values",
    "Select",     "From",      "Where",  "Update",    "Set",       "Delete",  "BackUp", "Restore",
    "Show",       "Databases", "Tables", "Describe",  "Desc",      "Int",     "Serial", "Float",
    "Double",     "Bool",      "Text",   "Timestamp", "UUID",      "Primary", "Key",    "Foreign",
    "References", "And",       "Or",     "Not",       "Null",      "Is",      "Login",  "User",
    "With",       "Password",  "Order",  "By",        "Asc",       "Limit",   "Offset", "True",
    "False",      "Sum",       "Count",  "Avg",       "Min",       "Max",     "If",     "Exists",
    "All",        "Distinct",  "As",     "On",        "Join",      "Inner",   "Left",   "Right",
    "Outer",      "Full",      "Cross",  "Union",     "Intersect", "Except",  "Group",  "Having",
    "Between",    "Like",      "In",     "Case",      "When",      "Then",    "Else",   "End",
};
// Stops the build when the last enum value and kKeywordCount drift apart. It does not check the
// order of the names, which has to be kept by hand.
static_assert(static_cast<std::size_t>(Keyword::kEnd) + 1 == kKeywordCount);

// Changes only a to z and leaves other bytes alone, whatever the locale is, which toupper() would
// not promise.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

// Upper-case keyword name -> keyword, plus the two synonyms.
const std::unordered_map<std::string, Keyword>& keyword_table() {
  // Built on first use, under the thread-safe initialisation of local statics, and never deleted,
  // so it stays usable while other static objects are being destroyed.
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string, Keyword>();
    for (std::size_t i = 0; i < kKeywordCount; ++i) {
      // The loop index is the enum value, so entry 0 maps CREATE to the Keyword whose value is 0.
      t->emplace(ascii_upper(kKeywordNames[i]), static_cast<Keyword>(i));
    }
    t->emplace("BOOLEAN", Keyword::kBool);
    t->emplace("STRING", Keyword::kText);
    return t;
  }();
  return *table;
}

// One decoded character: its code point and its length in bytes. cp < 0 marks a byte that does
// not start a valid UTF-8 sequence (length 1).
struct Char {
  std::int32_t cp;
  std::size_t len;
};

// Needs pos < s.size(). The returned length is at least 1 in every case, which is what lets the
// loops that add it to their position come to an end.
Char decode_at(std::string_view s, std::size_t pos) {
  const auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    return {b, 1};
  }
  utf8proc_int32_t cp = -1;
  const utf8proc_ssize_t n =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                       static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
  // Taking a single byte lets decoding pick up again at the next one. For the bytes E2 82 41, a
  // cut-off sequence followed by A, the first two each come back as invalid and the A is still
  // read.
  if (n <= 0 || cp < 0) {
    return {-1, 1};
  }
  return {cp, static_cast<std::size_t>(n)};
}

void append_utf8(std::string& out, std::int32_t cp) {
  // Four bytes hold the longest UTF-8 form. For a code point that cannot be encoded utf8proc
  // returns 0, and nothing is appended.
  utf8proc_uint8_t buf[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool is_ascii_letter(std::int32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
}
bool is_ascii_digit(std::int32_t cp) { return cp >= '0' && cp <= '9'; }

// Alphabetic: letters of every case and letter numbers (Roman numerals and the like).
bool is_alphabetic(std::int32_t cp) {
  if (cp < 0x80) {
    return is_ascii_letter(cp);
  }
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL:
      return true;
    default:
      return false;
  }
}

// Characters that continue a word: alphabetic, numeric, and combining marks, so that a letter
// written with a combining accent stays one word instead of being cut at the accent.
bool continues_word(std::int32_t cp) {
  // Digits continue a word but do not start one, so a1 is one word while 1a begins as a number.
  // The underscore does both, but tokenize() tests for it separately at the start of a word.
  if (cp < 0x80) {
    return is_ascii_letter(cp) || is_ascii_digit(cp) || cp == '_';
  }
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
      return true;
    default:
      return false;
  }
}

// Decides what quote_for_message() shows as it is and what it escapes. A plain space passes
// through the ASCII range, while a no-break space (U+00A0) is a separator and is escaped, so it
// cannot be mistaken for a plain one.
bool is_printable(std::int32_t cp) {
  if (cp < 0x80) {
    return cp >= 0x20 && cp < 0x7f;
  }
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

// Unconditional upper-case mappings to more than one character (the full mappings that differ
// from the simple one-to-one mapping utf8proc provides).
struct SpecialUpper {
  // Shorter mappings are padded with 0, which append_upper() skips: U+00DF gives S, S and nothing
  // for the third slot.
  std::int32_t cp;
  std::array<std::int32_t, 3> to;
};
constexpr SpecialUpper kSpecialUpper[] = {
    {0x00DF, {0x0053, 0x0053, 0}},      {0x0149, {0x02BC, 0x004E, 0}},
    {0x01F0, {0x004A, 0x030C, 0}},      {0x0390, {0x0399, 0x0308, 0x0301}},
    {0x03B0, {0x03A5, 0x0308, 0x0301}}, {0x0587, {0x0535, 0x0552, 0}},
    {0x1E96, {0x0048, 0x0331, 0}},      {0x1E97, {0x0054, 0x0308, 0}},
    {0x1E98, {0x0057, 0x030A, 0}},      {0x1E99, {0x0059, 0x030A, 0}},
    {0x1E9A, {0x0041, 0x02BE, 0}},      {0x1F50, {0x03A5, 0x0313, 0}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}}, {0x1F54, {0x03A5, 0x0313, 0x0301}},
    {0x1F56, {0x03A5, 0x0313, 0x0342}}, {0x1FB2, {0x1FBA, 0x0399, 0}},
    {0x1FB3, {0x0391, 0x0399, 0}},      {0x1FB4, {0x0386, 0x0399, 0}},
    {0x1FB6, {0x0391, 0x0342, 0}},      {0x1FB7, {0x0391, 0x0342, 0x0399}},
    {0x1FBC, {0x0391, 0x0399, 0}},      {0x1FC2, {0x1FCA, 0x0399, 0}},
    {0x1FC3, {0x0397, 0x0399, 0}},      {0x1FC4, {0x0389, 0x0399, 0}},
    {0x1FC6, {0x0397, 0x0342, 0}},      {0x1FC7, {0x0397, 0x0342, 0x0399}},
    {0x1FCC, {0x0397, 0x0399, 0}},      {0x1FD2, {0x0399, 0x0308, 0x0300}},
    {0x1FD3, {0x0399, 0x0308, 0x0301}}, {0x1FD6, {0x0399, 0x0342, 0}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}}, {0x1FE2, {0x03A5, 0x0308, 0x0300}},
    {0x1FE3, {0x03A5, 0x0308, 0x0301}}, {0x1FE4, {0x03A1, 0x0313, 0}},
    {0x1FE6, {0x03A5, 0x0342, 0}},      {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399, 0}},      {0x1FF3, {0x03A9, 0x0399, 0}},
    {0x1FF4, {0x038F, 0x0399, 0}},      {0x1FF6, {0x03A9, 0x0342, 0}},
    {0x1FF7, {0x03A9, 0x0342, 0x0399}}, {0x1FFC, {0x03A9, 0x0399, 0}},
    {0xFB00, {0x0046, 0x0046, 0}},      {0xFB01, {0x0046, 0x0049, 0}},
    {0xFB02, {0x0046, 0x004C, 0}},      {0xFB03, {0x0046, 0x0046, 0x0049}},
    {0xFB04, {0x0046, 0x0046, 0x004C}}, {0xFB05, {0x0053, 0x0054, 0}},
    {0xFB06, {0x0053, 0x0054, 0}},      {0xFB13, {0x0544, 0x0546, 0}},
    {0xFB14, {0x0544, 0x0535, 0}},      {0xFB15, {0x0544, 0x053B, 0}},
    {0xFB16, {0x054E, 0x0546, 0}},      {0xFB17, {0x0544, 0x053D, 0}},
};

// Appends the full upper-case form, which may be up to three characters. The table has to be
// searched before utf8proc_toupper() is asked, because that function returns a single code point
// and could not turn U+00DF into SS.
void append_upper(std::string& out, std::int32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 'a' + 'A' : cp));
    return;
  }
  // Greek letters with a subscript iota: alpha, eta and omega ranges map to the capital with
  // breathing marks followed by a capital iota.
  if (cp >= 0x1F80 && cp <= 0x1FAF) {
    // Clearing bit 3 folds the two rows together. 0x1F9B becomes 0x1F93, offset 3 in the eta
    // range, so the capital is 0x1F2B and 0x0399 follows it.
    const std::int32_t base = cp & ~0x08;  // the lower-case and title-case rows share a mapping
    std::int32_t capital = 0;
    if (base >= 0x1F80 && base <= 0x1F87) {
      capital = 0x1F08 + (base - 0x1F80);
    } else if (base >= 0x1F90 && base <= 0x1F97) {
      capital = 0x1F28 + (base - 0x1F90);
    } else {
      // Only 0x1FA0 to 0x1FA7 can arrive here, given the outer range check and the cleared bit.
      capital = 0x1F68 + (base - 0x1FA0);
    }
    append_utf8(out, capital);
    append_utf8(out, 0x0399);
    return;
  }
  for (const SpecialUpper& s : kSpecialUpper) {
    if (s.cp == cp) {
      for (std::int32_t t : s.to) {
        if (t != 0) {
          append_utf8(out, t);
        }
      }
      return;
    }
  }
  // A code point without an upper-case form comes back unchanged, so digits, marks and scripts
  // without case pass through.
  append_utf8(out, utf8proc_toupper(cp));
}

}  // namespace

// A value outside the enum gives "?" instead of reading past the array.
std::string_view keyword_name(Keyword k) {
  const auto i = static_cast<std::size_t>(k);
  return i < kKeywordCount ? kKeywordNames[i] : std::string_view("?");
}

std::string keyword_upper_name(Keyword k) { return ascii_upper(keyword_name(k)); }

// Invalid bytes are left out of the result. The output can outgrow the input, as when the two
// bytes of U+0390 become three characters of two bytes each, so the reserved size is only a
// starting point.
std::string to_upper_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Char c = decode_at(text, pos);
    pos += c.len;
    if (c.cp >= 0) {
      append_upper(out, c.cp);
    }
  }
  return out;
}

std::optional<Keyword> lookup_keyword(std::string_view word) {
  // A keyword is at most 10 ASCII letters; each character of a word that upper-cases to one gives
  // at least one of them and takes at most 4 bytes. Longer words need no upper-casing.
  constexpr std::size_t kMaxKeywordWordBytes = 64;
  if (word.empty() || word.size() > kMaxKeywordWordBytes) {
    return std::nullopt;
  }
  const auto& table = keyword_table();
  // Because the full mapping is used, a word need not be ASCII to match: the letter o, the
  // ligature U+FB00 and the letters set together give OFFSET.
  const auto it = table.find(to_upper_full(word));
  if (it == table.end()) {
    return std::nullopt;
  }
  return it->second;
}

// Compares only the field that matters for the kind: keywords ignore the text, and kinds that
// carry text ignore the keyword field. Punctuation and the end marker are equal as soon as the
// kinds match.
bool operator==(const Token& a, const Token& b) {
  if (a.kind != b.kind) {
    return false;
  }
  switch (a.kind) {
    case TokenKind::kKeyword:
      return a.keyword == b.keyword;
    case TokenKind::kIdent:
    case TokenKind::kNumber:
    case TokenKind::kString:
    case TokenKind::kOperator:
    case TokenKind::kParam:
      return a.text == b.text;
    default:
      return true;
  }
}

namespace {

std::string quoted_debug(std::string_view s) { return quote_for_message(s); }

}  // namespace

std::string quote_for_message(std::string_view s) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < s.size();) {
    const Char c = decode_at(s, pos);
    const std::size_t start = pos;
    // Moved on before the switch because its cases leave through continue, which goes straight to
    // the next character.
    pos += c.len;
    switch (c.cp) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      default:
        break;
    }
    // Token texts are valid UTF-8; a hand-made token's stray byte shows as the replacement
    // character's escape.
    const std::int32_t cp = c.cp < 0 ? 0xFFFD : c.cp;
    if (c.cp >= 0 && is_printable(cp)) {
      out.append(s.substr(start, c.len));
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    }
  }
  out += '"';
  return out;
}

// Keywords print in the spelling of the name table, and a parameter gets back the $ that its token
// text does not hold.
std::string to_debug_string(const Token& token) {
  switch (token.kind) {
    case TokenKind::kIdent:
      return "Ident(" + quoted_debug(token.text) + ")";
    case TokenKind::kKeyword:
      return "Keyword(" + std::string(keyword_name(token.keyword)) + ")";
    case TokenKind::kNumber:
      return "Number(" + quoted_debug(token.text) + ")";
    case TokenKind::kString:
      return "String(" + quoted_debug(token.text) + ")";
    case TokenKind::kOperator:
      return "Operator(" + quoted_debug(token.text) + ")";
    case TokenKind::kComma:
      return "Comma";
    case TokenKind::kLParen:
      return "LParen";
    case TokenKind::kRParen:
      return "RParen";
    case TokenKind::kSemicolon:
      return "Semicolon";
    case TokenKind::kPeriod:
      return "Period";
    case TokenKind::kEof:
      return "EOF";
    case TokenKind::kParam:
      return "Param($" + token.text + ")";
  }
  // Reached only for a kind value that matches no case above.
  return "EOF";
}

// `report` may be null, in which case problems are skipped silently. `parameters` decides whether
// $ followed by digits is a token. The result ends with one kEof token even for empty text, so a
// reader can look at the current token without first checking for the end of the list.
std::vector<Token> tokenize(std::string_view text, LexReport* report, bool parameters) {
  std::vector<Token> tokens;
  const std::size_t n = text.size();
  std::size_t pos = 0;
  // Characters before `pos`, counted lazily for problem reports only.
  auto character_at = [&](std::size_t byte) {
    // Positions in messages count from 1. A character counts once whatever its length in bytes,
    // and so does an invalid byte.
    std::size_t count = 1;
    for (std::size_t i = 0; i < byte;) {
      i += decode_at(text, i).len;
      ++count;
    }
    return count;
  };
  auto note = [&](std::size_t at, std::size_t token_index, std::string what) {
    // Only the first problem is kept. The early return also means that character_at(), which scans
    // from the start of the text, runs at most once, so a text full of bad bytes does not take
    // quadratic time.
    if (report == nullptr || report->first) return;
    const std::size_t ch = character_at(at);
    report->first =
        LexProblem{token_index, ch, std::move(what) + " at character " + std::to_string(ch)};
  };
  // The byte after the current one-byte character, or 0 at the end (never a byte the rules look
  // for).
  auto next_byte = [&](std::size_t i) -> char { return i + 1 < n ? text[i + 1] : '\0'; };

  while (pos < n) {
    const Char c = decode_at(text, pos);
    if (c.cp < 0) {
      char byte[8];
      // The inner cast is needed where char is signed: the byte FF would otherwise widen to
      // FFFFFFFF.
      std::snprintf(byte, sizeof byte, "0x%02X",
                    static_cast<unsigned>(static_cast<unsigned char>(text[pos])));
      // tokens.size() is the index the next token will get, so the problem is tied to the token
      // that follows the bad byte.
      note(pos, tokens.size(), std::string("Invalid UTF-8 byte ") + byte);
      ++pos;  // not valid UTF-8: skipped like any unknown character
      continue;
    }
    const std::int32_t cp = c.cp;

    // Blanks, and a byte-order mark at the very start (editors put one in saved scripts).
    if (cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r' || cp == '\f' || cp == '\v' ||
        (cp == 0xFEFF && pos == 0)) {
      // A byte-order mark at a later position matches no rule and ends up in the default case
      // below, where it is reported and skipped.
      pos += c.len;
      continue;
    }

    if (cp == '_' || is_alphabetic(cp)) {
      const std::size_t start = pos;
      pos += c.len;
      while (pos < n) {
        const Char d = decode_at(text, pos);
        // An invalid byte ends the word. The letters ab, a bad byte and cd therefore give two
        // words, not one joined word.
        if (d.cp < 0 || !continues_word(d.cp)) {
          break;
        }
        pos += d.len;
      }
      const std::string_view word = text.substr(start, pos - start);
      // The lookup sees the whole word, so selected is an identifier and not SELECT followed by a
      // rest.
      if (const auto kw = lookup_keyword(word)) {
        tokens.push_back(Token::make_keyword(*kw));
      } else {
        tokens.push_back(Token::make_ident(std::string(word)));
      }
      continue;
    }

    if (is_ascii_digit(cp)) {
      const std::size_t start = pos;
      // Dots are taken without counting them, so 1.5 and 1.2.3 are each one number token with the
      // text kept as written. A dot or sign in front is not part of it: .5 gives a period and then
      // 5, and -5 gives the operator - and then 5.
      while (pos < n &&
             (is_ascii_digit(static_cast<unsigned char>(text[pos])) || text[pos] == '.')) {
        ++pos;
      }
      // An exponent: "e" or "E", an optional sign and at least one digit (1.5e3, 2E-4). An "e"
      // without digits after it is not part of the number.
      if (pos < n && (text[pos] == 'e' || text[pos] == 'E')) {
        // `digits` looks ahead while pos stays put, so a failed match needs no undoing. 2E-4 is
        // taken whole, but 2e+x ends the number at 2 and leaves e to start the next word.
        std::size_t digits = pos + 1;
        if (digits < n && (text[digits] == '+' || text[digits] == '-')) ++digits;
        if (digits < n && is_ascii_digit(static_cast<unsigned char>(text[digits]))) {
          pos = digits;
          while (pos < n && is_ascii_digit(static_cast<unsigned char>(text[pos]))) ++pos;
        }
      }
      tokens.push_back(Token::make_number(std::string(text.substr(start, pos - start))));
      continue;
    }

    // Both quote characters make a string token. Only the character that opened the string can
    // close it, so an apostrophe inside double quotes needs no doubling.
    if (cp == '\'' || cp == '"') {
      const char quote = static_cast<char>(cp);
      const std::size_t start = pos;
      ++pos;
      std::string body;
      while (pos < n) {
        // Comparing a raw byte works because pos is at the start of a character here, and no byte
        // of a longer UTF-8 sequence equals an ASCII quote.
        if (text[pos] == quote) {
          // The quote character twice stands for itself ('it''s', "say ""hi""").
          if (pos + 1 < n && text[pos + 1] == quote) {
            // One of the pair goes into the body and both are passed over, so four single quotes
            // in a row give a string holding one quote, while two give an empty string.
            body.push_back(quote);
            pos += 2;
            continue;
          }
          break;
        }
        const Char d = decode_at(text, pos);
        // An invalid byte is reported and left out, so the body stays valid UTF-8 and the string
        // goes on behind it.
        if (d.cp >= 0) {
          body.append(text.substr(pos, d.len));
        } else {
          char byte[8];
          std::snprintf(byte, sizeof byte, "0x%02X",
                        static_cast<unsigned>(static_cast<unsigned char>(text[pos])));
          note(pos, tokens.size(), std::string("Invalid UTF-8 byte ") + byte);
        }
        pos += d.len;
      }
      if (pos < n) {
        ++pos;  // the closing quote
      } else {
        // The problem points at the opening quote and not at the end of the text. The token is
        // still added, with everything read up to the end as its body.
        note(start, tokens.size(), "Unterminated string");
      }
      tokens.push_back(Token::make_string(std::move(body)));
      continue;
    }

    // Each case has to move pos forward before its continue, which resumes the outer while loop; a
    // case that did not would loop forever on the same character.
    switch (cp) {
      case ',':
        tokens.push_back(Token::make(TokenKind::kComma));
        ++pos;
        continue;
      case '(':
        tokens.push_back(Token::make(TokenKind::kLParen));
        ++pos;
        continue;
      case ')':
        tokens.push_back(Token::make(TokenKind::kRParen));
        ++pos;
        continue;
      case ';':
        tokens.push_back(Token::make(TokenKind::kSemicolon));
        ++pos;
        continue;
      case '.':
        tokens.push_back(Token::make(TokenKind::kPeriod));
        ++pos;
        continue;
      case '!':
        if (next_byte(pos) == '=') {
          tokens.push_back(Token::make_operator("!="));
          pos += 2;
        } else {
          tokens.push_back(Token::make_operator("!"));
          ++pos;
        }
        continue;
      case '<':
        // The two-character forms are tried before the single one, otherwise <= would come out as
        // < and =.
        if (next_byte(pos) == '>') {
          tokens.push_back(Token::make_operator("<>"));
          pos += 2;
        } else if (next_byte(pos) == '=') {
          tokens.push_back(Token::make_operator("<="));
          pos += 2;
        } else {
          tokens.push_back(Token::make_operator("<"));
          ++pos;
        }
        continue;
      case '>':
        if (next_byte(pos) == '=') {
          tokens.push_back(Token::make_operator(">="));
          pos += 2;
        } else {
          tokens.push_back(Token::make_operator(">"));
          ++pos;
        }
        continue;
      case '$':
        // When parameters are off, $1 is not one token: the $ is reported and skipped, and 1 is
        // read as a number in the next round. The same path handles a $ with no digit behind it.
        if (parameters && is_ascii_digit(static_cast<unsigned char>(next_byte(pos)))) {
          const std::size_t start = ++pos;
          while (pos < n && is_ascii_digit(static_cast<unsigned char>(text[pos]))) ++pos;
          // The text holds the digits without the $. The keyword field needs some value, and
          // operator== does not look at it for this kind.
          tokens.push_back(
              Token{TokenKind::kParam, Keyword::kCreate, std::string(text.substr(start, pos - start))});
          continue;
        }
        note(pos, tokens.size(), "Unexpected character " + quote_for_message(text.substr(pos, 1)));
        ++pos;
        continue;
      case '=':
        tokens.push_back(Token::make_operator("="));
        ++pos;
        continue;
      case '*':
        tokens.push_back(Token::make_operator("*"));
        ++pos;
        continue;
      case '%':
        tokens.push_back(Token::make_operator("%"));
        ++pos;
        continue;
      case '+':
        tokens.push_back(Token::make_operator("+"));
        ++pos;
        continue;
      case '-':
        // A comment is checked for before the operator, so 5--3 gives only the number 5 and the
        // rest of the line is dropped.
        if (next_byte(pos) == '-') {
          const std::size_t nl = text.find('\n', pos + 2);
          // On a last line without a newline the comment runs to the end of the text.
          pos = nl == std::string_view::npos ? n : nl + 1;
        } else {
          tokens.push_back(Token::make_operator("-"));
          ++pos;
        }
        continue;
      case '/':
        if (next_byte(pos) == '/') {
          const std::size_t nl = text.find('\n', pos + 2);
          pos = nl == std::string_view::npos ? n : nl + 1;
        } else if (next_byte(pos) == '*') {
          const std::size_t end = text.find("*/", pos + 2);
          if (end == std::string_view::npos) note(pos, tokens.size(), "Unterminated block comment");
          pos = end == std::string_view::npos ? n : end + 2;
        } else {
          tokens.push_back(Token::make_operator("/"));
          ++pos;
        }
        continue;
      default:
        note(pos, tokens.size(),
             "Unexpected character " + quote_for_message(text.substr(pos, c.len)));
        // Stepping by the character's full length skips it as one unit; a step of one byte would
        // land inside a longer sequence and treat its remaining bytes as invalid.
        pos += c.len;  // any other character is skipped
        continue;
    }
  }
  tokens.push_back(Token::make(TokenKind::kEof));
  return tokens;
}

}  // namespace vorndb::sql
