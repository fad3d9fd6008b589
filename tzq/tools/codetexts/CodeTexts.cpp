#include "tools/codetexts/CodeTexts.h"

#include <cctype>
#include <vector>

#include "common/i18n_utils.h"
#include "lib/primitives/FormatScanner.h"

namespace {

constexpr unsigned kFirstNumber = 10000;
constexpr unsigned kLastNumber = 65534;

enum class Kind { kNumber, kString, kWord, kPunct };

struct Token {
  Kind kind;
  std::string text;  // a string literal's bytes with its escapes resolved
};

// The bytes of a string literal body, with the escapes of the catalog texts resolved; false
// for any other escape (such a literal is not taken as a message text).
bool resolve(std::string_view body, std::string* out) {
  const std::string source(body);
  std::vector<char> buffer(source.size() + 1);
  const size_t n = i18n_insert_esc_chars(buffer.data(), buffer.size(), source.c_str());
  if (n == 0) return false;
  out->assign(buffer.data(), n - 1);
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

namespace {

// The texts of the source's named constants, by the token where each definition ends:
// `NAME[] = "..." ...;` and `NAME = "..." ...;` (a `const char*` or an array).
struct Constant {
  size_t end;
  std::string name;
  std::string text;
};

std::vector<Constant> constants(const std::vector<Token>& t) {
  std::vector<Constant> out;
  for (size_t i = 0; i + 2 < t.size(); ++i) {
    if (t[i].kind != Kind::kWord) continue;
    size_t j = i + 1;
    if (j + 1 < t.size() && punct(t[j], '[') && punct(t[j + 1], ']')) j += 2;
    if (j >= t.size() || !punct(t[j], '=') || j + 1 >= t.size() || t[j + 1].kind != Kind::kString) continue;
    std::string text;
    size_t k = j + 1;
    for (; k < t.size() && t[k].kind == Kind::kString; ++k) text += t[k].text;
    if (k < t.size() && punct(t[k], ';')) out.push_back({k, t[i].text, text});
  }
  return out;
}

// The text of the constant `name` as last defined before token `at`; false when there is none.
bool constant_before(const std::vector<Constant>& defs, const std::string& name, size_t at, std::string* text) {
  for (auto d = defs.rbegin(); d != defs.rend(); ++d) {
    if (d->end < at && d->name == name) {
      *text = d->text;
      return true;
    }
  }
  return false;
}

}  // namespace

void code_texts_scan(std::string_view source, unsigned category, CodeTexts* out) {
  const std::vector<Token> t = tokenize(source);
  const std::vector<Constant> defs = constants(t);
  for (size_t i = 1; i + 2 < t.size(); ++i) {
    unsigned number = 0;
    if (!(punct(t[i - 1], '(') || punct(t[i - 1], ',')) || !decimal(t[i], &number) ||
        number < kFirstNumber || number > kLastNumber || !punct(t[i + 1], ',') ||
        (t[i + 2].kind != Kind::kString && t[i + 2].kind != Kind::kWord)) {
      continue;
    }
    // A literal argument before the number is the statement's category.
    unsigned before = 0;
    if (punct(t[i - 1], ',') && i >= 2 && decimal(t[i - 2], &before) && before != category)
      continue;
    std::string format;
    size_t j = i + 2;
    if (t[j].kind == Kind::kWord) {
      // A format kept in a constant of the same source.
      if (!constant_before(defs, t[j].text, i, &format)) continue;
      ++j;
    } else {
      for (; j < t.size() && t[j].kind == Kind::kString; ++j) format += t[j].text;
    }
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
