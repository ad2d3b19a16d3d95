#include "redact.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "text.hpp"

namespace wexmap {
namespace {

// The parameter name decoded and in lower case, as the checks compare it:
// "Api%5FKey" is "api_key".
std::string plain_name(std::string_view name) {
  std::string plain = percent_decoded(name);
  std::transform(plain.begin(), plain.end(), plain.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return plain;
}

// Whether a query parameter of this name carries a secret ("sig" covers
// "signature"). Names that merely contain a word ("keyword", "author") are
// hidden too: showing a secret costs more than hiding a harmless value.
bool names_secret(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kWords{"key",      "token", "secret",    "sig",
                                                          "password", "auth",  "credential"};
  const std::string plain = plain_name(name);
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](std::string_view word) { return plain.find(word) != std::string::npos; });
}

// Appends the query (without its "?") with the secret parameters' values
// redacted.
void append_query(std::string& out, std::string_view query) {
  for (;;) {
    const std::size_t end = query.find('&');
    const std::string_view parameter = query.substr(0, end);
    const std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos && names_secret(parameter.substr(0, equals))) {
      out.append(parameter.substr(0, equals + 1));
      out.append(kRedacted);
    } else if (equals != std::string_view::npos && parameter.find("://", equals) != std::string_view::npos) {
      // A URL as a value ("?next=https://u:pw@host/") has its own secrets.
      out.append(parameter.substr(0, equals + 1));
      out.append(redact_url(parameter.substr(equals + 1)));
    } else {
      out.append(parameter);
    }
    if (end == std::string_view::npos) return;
    out.push_back('&');
    query.remove_prefix(end + 1);
  }
}

// Whether `text` ends in a URL scheme: a letter followed by letters, digits,
// "+", "-" or ".". Gives the scheme's length, or 0.
std::size_t scheme_length(std::string_view text) {
  std::size_t length = 0;
  while (length < text.size()) {
    const auto c = static_cast<unsigned char>(text[text.size() - 1 - length]);
    if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) break;
    ++length;
  }
  // The scheme starts at its first letter; digits or marks before it are not
  // part of it.
  while (length > 0 && !std::isalpha(static_cast<unsigned char>(text[text.size() - length]))) --length;
  return length;
}

bool ends_url(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

}  // namespace

std::string redact_url(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  std::string_view rest = url;
  // The user information, as the HTTP client reads it: after "scheme://",
  // up to the last "@" before the path, query or fragment.
  const std::size_t separator = rest.find("://");
  // Only a "://" before any path, query or fragment ends a scheme.
  if (separator != std::string_view::npos && separator < rest.find_first_of("/?#")) {
    const std::size_t start = separator + 3;
    const std::size_t authority_end = std::min(rest.find_first_of("/?#", start), rest.size());
    const std::string_view authority = rest.substr(start, authority_end - start);
    const std::size_t at = authority.rfind('@');
    const std::size_t colon = authority.substr(0, at == std::string_view::npos ? 0 : at).find(':');
    if (at != std::string_view::npos && colon != std::string_view::npos) {
      out.append(rest.substr(0, start + colon + 1));
      out.append(kRedacted);
      rest.remove_prefix(start + at);
    }
  }
  const std::size_t fragment = rest.find('#');
  const std::size_t question = rest.substr(0, fragment).find('?');
  if (question == std::string_view::npos) {
    out.append(rest);
    return out;
  }
  out.append(rest.substr(0, question + 1));
  const std::string_view query =
      rest.substr(question + 1, fragment == std::string_view::npos ? std::string_view::npos : fragment - question - 1);
  append_query(out, query);
  if (fragment != std::string_view::npos) out.append(rest.substr(fragment));
  return out;
}

std::string redact_urls(std::string_view text) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t separator = text.find("://"); separator != std::string_view::npos;
       separator = text.find("://", separator + 3)) {
    if (separator < done) continue;
    const std::size_t scheme = scheme_length(text.substr(done, separator - done));
    if (scheme == 0) continue;
    const std::size_t start = separator - scheme;
    std::size_t end = separator + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    out.append(text.substr(done, start - done));
    out.append(redact_url(text.substr(start, end - start)));
    done = end;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace wexmap
