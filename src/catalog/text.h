#pragma once
// Unicode text rules of title analysis: lower case, the word characters
// (alphabetic or numeric) and white space, from ICU's tables.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hv::catalog {

// Letters and digits of any script: Unicode Alphabetic, or a number category.
bool is_word_char(char32_t c);
bool is_white_space(char32_t c);

// The full lower-case mapping of one character, appended as UTF-8.
void append_lower(std::string& out, char32_t c);
// Full lower-case mapping of the whole text (invalid bytes become U+FFFD).
std::string lower(std::string_view text);

// Without Unicode white space at either end.
std::string_view trim(std::string_view text);

// Letters and digits only, lower-cased, with the Cyrillic letters that look
// like Latin ones written as those: the key two spellings of a title share.
std::string match_key(std::string_view text);

struct Token {
  std::string separator;  // what came between the previous word and this one
  std::string word;       // lower-cased
};
std::vector<Token> title_tokens(std::string_view text);

// Decodes one character at `i` (advancing it); invalid bytes give U+FFFD.
char32_t next_char(std::string_view text, std::size_t& i);
void append_utf8(std::string& out, char32_t c);

}  // namespace hv::catalog
