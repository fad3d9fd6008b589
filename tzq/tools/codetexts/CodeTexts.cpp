#include "tools/codetexts/CodeTexts.h"

#include <cctype>
#include <vector>

#include "lib/primitives/FormatScanner.h"

namespace {

constexpr unsigned kFirstNumber = 10000;
constexpr unsigned kLastNumber = 65534;

enum class Kind { kNumber, kString, kWord, kPunct };

struct Token {
  Kind kind;
  std::string text;  // a string literal's bytes with its escapes resolved
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a string literal body; false for an escape that names no byte.
bool resolve(std::string_view body, std::string* out) {
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') {
      out->push_back(body[i]);
      continue;
    }
    if (++i == body.size()) return false;
    const char c = body[i];
    switch (c) {
      case 'n': out->push_back('\n'); break;
      case 't': out->push_back('\t'); break;
      case 'r': out->push_back('\r'); break;
      case 'a': out->push_back('\a'); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'v': out->push_back('\v'); break;
      case '\\': case '\'': case '"': case '?': out->push_back(c); break;
      case 'x': {
        int v = 0, n = 0;
        while (i + 1 < body.size() && hex_value(body[i + 1]) >= 0) v = v * 16 + hex_value(body[++i]), ++n;
        if (n == 0 || v > 0xFF) return false;
        out->push_back(static_cast<char>(v));
        break;
      }
      default: {
        if (c < '0' || c > '7') return false;
        int v = c - '0';
        for (int n = 1; n < 3 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7'; ++n)
          v = v * 8 + (body[++i] - '0');
        if (v > 0xFF) return false;
        out->push_back(static_cast<char>(v));
      }
    }
  }
  return true;
}

// The tokens of a C++ text without comments, character literals and preprocessor lines'
// meaning (their words are tokens like any other). A literal with a prefix or a raw string
// becomes a word, so it is never taken for a format.
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '/') {
      while (i < n && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      const size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
    } else if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < n && s[j] != c && s[j] != '\n') j += s[j] == '\\' ? 2 : 1;
      if (j >= n || s[j] != c) {  // not closed: nothing after it is trusted
        out.push_back({Kind::kPunct, "?"});
        i = j;
        continue;
      }
      std::string text;
      if (c == '"' && resolve(s.substr(i + 1, j - i - 1), &text)) {
        out.push_back({Kind::kString, text});
      } else {
        out.push_back({Kind::kWord, "'"});
      }
      i = j + 1;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      size_t j = i;
      while (j < n && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      const bool number = std::isdigit(static_cast<unsigned char>(c));
      // A prefixed literal (u8"", L"", R"(...)") is no plain format.
      if (!number && j < n && (s[j] == '"' || s[j] == '\'')) {
        size_t k = j + 1;
        if (s[j] == '"' && s.substr(i, j - i).back() == 'R') {
          const size_t open = s.find('(', k);
          const std::string delim =
              ")" + std::string(s.substr(k, open == std::string_view::npos ? 0 : open - k)) + "\"";
          const size_t end = open == std::string_view::npos ? n : s.find(delim, open);
          k = end == std::string_view::npos ? n : end + delim.size();
        } else {
          while (k < n && s[k] != s[j] && s[k] != '\n') k += s[k] == '\\' ? 2 : 1;
          if (k < n) ++k;
        }
        out.push_back({Kind::kWord, std::string(s.substr(i, j - i))});
        i = k;
        continue;
      }
      out.push_back({number ? Kind::kNumber : Kind::kWord, std::string(s.substr(i, j - i))});
      i = j;
    } else {
      out.push_back({Kind::kPunct, std::string(1, c)});
      ++i;
    }
  }
  return out;
}

// The value of a decimal literal (with an optional u/U suffix); false for any other token.
bool decimal(const Token& t, unsigned* value) {
  if (t.kind != Kind::kNumber || t.text.size() > 6 || (t.text.size() > 1 && t.text[0] == '0'))
    return false;
  unsigned v = 0;
  size_t i = 0;
  for (; i < t.text.size() && std::isdigit(static_cast<unsigned char>(t.text[i])); ++i)
    v = v * 10 + static_cast<unsigned>(t.text[i] - '0');
  if (i == 0) return false;
  if (i < t.text.size() && !(i + 1 == t.text.size() && (t.text[i] == 'u' || t.text[i] == 'U')))
    return false;
  *value = v;
  return true;
}

bool punct(const Token& t, char c) { return t.kind == Kind::kPunct && t.text[0] == c; }

}  // namespace

std::string code_texts_catalog_format(std::string_view format) {
  std::string out;
  FormatScanner scan(format);
  FormatConversion c;
  size_t at = 0;
  while (scan.next(&c)) {
    out.append(format.substr(at, c.offset - at));
    if (c.conversion == '%') {
      out.append("%%");
    } else if (c.valid()) {
      out.append("%s");
    } else {
      out.append(format.substr(c.offset, c.length));
    }
    at = scan.position();
  }
  out.append(format.substr(at));
  return out;
}

void code_texts_scan(std::string_view source, unsigned category, CodeTexts* out) {
  const std::vector<Token> t = tokenize(source);
  for (size_t i = 1; i + 2 < t.size(); ++i) {
    unsigned number = 0;
    if (!(punct(t[i - 1], '(') || punct(t[i - 1], ',')) || !decimal(t[i], &number) ||
        number < kFirstNumber || number > kLastNumber || !punct(t[i + 1], ',') ||
        t[i + 2].kind != Kind::kString) {
      continue;
    }
    // A literal argument before the number is the statement's category.
    unsigned before = 0;
    if (punct(t[i - 1], ',') && i >= 2 && decimal(t[i - 2], &before) && before != category)
      continue;
    std::string format;
    size_t j = i + 2;
    for (; j < t.size() && t[j].kind == Kind::kString; ++j) format += t[j].text;
    if (j == t.size() || !(punct(t[j], ',') || punct(t[j], ')'))) continue;
    const std::string text = code_texts_catalog_format(format);
    if (auto c = out->conflicts.find(number); c != out->conflicts.end()) {
      c->second.insert(text);
      continue;
    }
    auto [it, added] = out->texts.emplace(number, text);
    if (!added && it->second != text) {
      out->conflicts[number] = {it->second, text};
      out->texts.erase(it);
    }
  }
}
