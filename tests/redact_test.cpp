#include "redact.hpp"

#include <gtest/gtest.h>

namespace wexmap {
namespace {

struct RedactCase {
  const char* name;
  const char* url;
  const char* shown;
};

constexpr RedactCase kRedactCases[] = {
    {"nothing secret", "https://tiles.example.org/{z}/{x}/{y}.png?style=dark",
     "https://tiles.example.org/{z}/{x}/{y}.png?style=dark"},
    {"key", "https://t.example.org/{z}/{x}/{y}.png?key=abc123", "https://t.example.org/{z}/{x}/{y}.png?key=***"},
    {"apikey among others", "https://t.example.org/{z}/{x}/{y}.png?lang=en&apikey=abc&style=x",
     "https://t.example.org/{z}/{x}/{y}.png?lang=en&apikey=***&style=x"},
    {"api_key, access_token", "https://t.example.org/a.png?api_key=k1&access_token=pk.eyJ1",
     "https://t.example.org/a.png?api_key=***&access_token=***"},
    {"names in any case", "https://t.example.org/a.png?API-KEY=1&Subscription-Key=2&X-Amz-Signature=3",
     "https://t.example.org/a.png?API-KEY=***&Subscription-Key=***&X-Amz-Signature=***"},
    {"sig, secret, password, auth, credential",
     "https://t.example.org/a.png?sig=1&client_secret=2&Password=3&authorization=4&X-Amz-Credential=5&v=6",
     "https://t.example.org/a.png?sig=***&client_secret=***&Password=***&authorization=***&X-Amz-Credential=***"
     "&v=6"},
    {"a percent-encoded name", "https://t.example.org/a.png?api%5Fkey=abc", "https://t.example.org/a.png?api%5Fkey=***"},
    {"an empty value and a name without a value", "https://t.example.org/a.png?key=&token",
     "https://t.example.org/a.png?key=***&token"},
    {"a value holding '=' and '/'", "https://t.example.org/a.png?token=a=b/c&x=1",
     "https://t.example.org/a.png?token=***&x=1"},
    {"the fragment stays", "https://t.example.org/a.png?key=abc#key=view", "https://t.example.org/a.png?key=***#key=view"},
    {"the password, not the user", "https://alice:s3cret@t.example.org/{z}/{x}/{y}.png",
     "https://alice:***@t.example.org/{z}/{x}/{y}.png"},
    {"a password holding '@' and ':'", "https://alice:p@ss:w@t.example.org:8080/a.png",
     "https://alice:***@t.example.org:8080/a.png"},
    {"an empty password", "https://alice:@t.example.org/a.png", "https://alice:***@t.example.org/a.png"},
    {"a user without a password", "https://alice@t.example.org/a.png", "https://alice@t.example.org/a.png"},
    {"both", "http://u:pw@127.0.0.1:8080/{z}/{x}/{y}.png?access_token=tok",
     "http://u:***@127.0.0.1:8080/{z}/{x}/{y}.png?access_token=***"},
    {"'@' and ':' after the host are no user information", "https://t.example.org/a:b@c.png?q=a:b@c",
     "https://t.example.org/a:b@c.png?q=a:b@c"},
    {"a port is no password", "https://t.example.org:8443/a.png", "https://t.example.org:8443/a.png"},
    {"no scheme: the query still", "t.example.org/a.png?key=abc", "t.example.org/a.png?key=***"},
    {"no scheme, a URL in the query", "t.example.org/a.png?key=abc&next=http://u:pw@b/",
     "t.example.org/a.png?key=***&next=http://u:***@b/"},
    {"placeholders in a secret's place", "https://t.example.org/a.png?key={key}", "https://t.example.org/a.png?key=***"},
};

TEST(Redact, UrlsShowNeitherPasswordsNorSecretParameters) {
  for (const auto& c : kRedactCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.shown, redact_url(c.url));
    // Redacting twice changes nothing more.
    EXPECT_EQ(c.shown, redact_url(c.shown));
  }
}

TEST(Redact, UrlsInTextAreFoundBetweenBlanksAndQuotes) {
  struct Case {
    const char* name;
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"no URL", "key=abc and user:pw@host", "key=abc and user:pw@host"},
      {"a TOML line", "upstream_url = \"https://u:pw@t.example.org/{z}.png?key=abc\" # key=kept",
       "upstream_url = \"https://u:***@t.example.org/{z}.png?key=***\" # key=kept"},
      {"two URLs", "from http://a/?token=1 to https://b/?sig=2.", "from http://a/?token=*** to https://b/?sig=***"},
      {"a URL inside another's query", "https://a/?next=http://u:pw@b/&key=1",
       "https://a/?next=http://u:***@b/&key=***"},
      {"an unterminated string", "upstream_url = \"https://t.example.org/?apikey=abc",
       "upstream_url = \"https://t.example.org/?apikey=***"},
      {"'://' without a scheme", "see ://x?key=1", "see ://x?key=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.shown, redact_urls(c.text));
  }
}

}  // namespace
}  // namespace wexmap
