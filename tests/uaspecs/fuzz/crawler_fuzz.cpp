// Fuzz target of the crawler table's matcher and of naming bots, over any byte string. What must
// hold besides "no crash":
// - matching and naming are blind to ASCII letter case (the name of a bot that no entry names is
//   the string's own word, so only its category is compared across case forms);
// - a matched entry names the agent as NameBot does, with the entry's category;
// - a name is never empty, at most 64 bytes, and an unnamed bot's name is a part of the input;
// - a category's id reads back as the category.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "uaspecs/crawlers.h"

namespace {

using namespace hitloom::uaspecs;

[[noreturn]] void fail(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "user agent %.*s: %.*s\n", int(input.size()), input.data(), int(what.size()),
               what.data());
  std::abort();
}

std::string withCase(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto matched = MatchCrawler(input);
  const BotName named = NameBot(input);

  if (named.Name.empty() || named.Name.size() > 64) fail("name of bad length", input);
  if (CategoryOfId(CategoryId(named.Category)) != named.Category) fail("category id", input);
  if (matched) {
    if (named.Name != matched->Name || named.Category != matched->Category)
      fail("naming differs from the table's match", input);
  } else if (named.Name != "(none)" && input.find(named.Name) == std::string_view::npos) {
    fail("an unnamed bot's name is not part of its string", input);
  }

  const std::string lower = withCase(input, false), upper = withCase(input, true);
  const auto fromLower = MatchCrawler(lower), fromUpper = MatchCrawler(upper);
  if (fromLower.has_value() != matched.has_value() || fromUpper.has_value() != matched.has_value())
    fail("matching depends on letter case", input);
  if (matched && (fromLower->Name != matched->Name || fromUpper->Name != matched->Name))
    fail("the matched entry depends on letter case", input);
  if (NameBot(lower).Category != named.Category || NameBot(upper).Category != named.Category)
    fail("the category depends on letter case", input);
  return 0;
}
