#include "importer/parser/scanner.h"

#include <array>
#include <cstring>

namespace hitloom::importer::parser {
namespace {

// The expression's \s: space, tab, line feed, form feed, carriage return (not vertical tab).

constexpr size_t npos = std::string_view::npos;

inline size_t findChar(const char* s, size_t from, size_t n, char c) {
  if (from >= n) return npos;
  const void* hit = std::memchr(s + from, c, n - from);
  return hit ? static_cast<const char*>(hit) - s : npos;
}

// The expression tries the bracket candidates from the right (its word loop is greedy), so a
// later "[...]" followed by a blank and a quote could take over the match. Lines with one are
// left to the expression.
bool laterTimeCandidate(const char* s, size_t n, size_t open) {
  for (size_t p = findChar(s, open + 1, n, '['); p != npos; p = findChar(s, p + 1, n, '[')) {
    if (!kFieldBlanks.Has(s[p - 1]) || p + 1 >= n || s[p + 1] == ']') continue;
    size_t close = findChar(s, p + 1, n, ']');
    if (close == npos) return false;
    if (close + 2 < n && kFieldBlanks.Has(s[close + 1]) && s[close + 2] == '"') return true;
  }
  return false;
}

// A maximal run of non-blanks from `p`, which must not hold a quote (a quote there opens paths
// the scanner does not follow). Returns its end, or npos.
inline size_t word(const char* s, size_t p, size_t n) {
  size_t start = p;
  while (p < n && !kFieldBlanks.Has(s[p])) {
    if (s[p] == '"') return npos;
    ++p;
  }
  return p == start ? npos : p;
}

}  // namespace

// Why the accepted lines get the expression's own groups:
// - Group 1 and the words before the bracket are maximal runs: a shorter \S+ would leave a
//   non-blank where the expression needs a blank. The bracket is the first word (from the fourth
//   on) that starts with "["; laterTimeCandidate rules out the candidates the expression would
//   try first.
// - Inside the request, referer and target groups the pattern (?:[^"]*(?:\\")?)* can only step
//   over a quote that directly follows a backslash. The scanner declines when the quote closing
//   the request or the referer follows a backslash, so these groups act as [^"]*, whose greedy
//   search tries end positions from the closing quote leftwards.
// - In a request with blanks, the method group (\S*) stops at the first blank; the target then
//   ends at the last blank (first alternative), or, with a single blank, the second alternative
//   takes the rest. In a request without blanks \S* first tries to swallow the closing quote too;
//   that path can only succeed when the referer starts with a blank, which is declined.
// - Status and bytes are maximal runs followed by exactly one blank; the referer ends at its
//   first quote; the user agent runs from its opening quote to the quote that ends the line.
bool ScanGroups(std::string_view line, Groups& g) {
  const char* s = line.data();
  const size_t n = line.size();

  size_t p = 0;
  while (p < n && !kFieldBlanks.Has(s[p])) ++p;
  if (p == 0 || p + 1 >= n || kFieldBlanks.Has(s[p + 1])) return false;
  const size_t clientEnd = p;
  p += 1;

  // Words: identity (1), user (2 and more), then the bracketed time.
  size_t open = npos;
  for (int index = 1;; ++index) {
    if (index >= 3 && s[p] == '[') {
      open = p;
      break;
    }
    while (p < n && !kFieldBlanks.Has(s[p])) ++p;
    while (p < n && kFieldBlanks.Has(s[p])) ++p;
    if (p >= n) return false;
  }

  const size_t close = findChar(s, open + 1, n, ']');
  if (close == npos || close == open + 1) return false;
  if (close + 2 >= n || !kFieldBlanks.Has(s[close + 1]) || s[close + 2] != '"') return false;

  const size_t requestStart = close + 3;
  const size_t requestEnd = findChar(s, requestStart, n, '"');
  if (requestEnd == npos) return false;
  if (requestEnd > requestStart && s[requestEnd - 1] == '\\') return false;

  p = requestEnd + 1;
  if (p + 1 >= n || !kFieldBlanks.Has(s[p])) return false;
  const size_t statusStart = p + 1;
  const size_t statusEnd = word(s, statusStart, n);
  if (statusEnd == npos || statusEnd + 1 >= n) return false;
  const size_t bytesStart = statusEnd + 1;
  const size_t bytesEnd = word(s, bytesStart, n);
  if (bytesEnd == npos || bytesEnd + 2 >= n || s[bytesEnd + 1] != '"') return false;

  const size_t refererStart = bytesEnd + 2;
  const size_t refererEnd = findChar(s, refererStart, n, '"');
  if (refererEnd == npos) return false;
  if (refererEnd > refererStart && s[refererEnd - 1] == '\\') return false;
  if (refererEnd + 2 >= n || !kFieldBlanks.Has(s[refererEnd + 1]) || s[refererEnd + 2] != '"')
    return false;
  const size_t agentStart = refererEnd + 3;
  if (n - 1 < agentStart || s[n - 1] != '"') return false;
  // "." does not match a line feed, which only a caller outside the line reader can pass.
  if (findChar(s, agentStart, n - 1, '\n') != npos) return false;

  size_t firstBlank = npos, lastBlank = npos;
  for (size_t i = requestStart; i < requestEnd; ++i) {
    if (kFieldBlanks.Has(s[i])) {
      if (firstBlank == npos) firstBlank = i;
      lastBlank = i;
    }
  }
  if (firstBlank == npos && refererStart < refererEnd && kFieldBlanks.Has(s[refererStart]))
    return false;

  if (laterTimeCandidate(s, n, open)) return false;

  auto view = [s](size_t from, size_t to) { return std::string_view(s + from, to - from); };
  g[1] = view(0, clientEnd);
  g[2] = view(open + 1, close);
  g[4] = g[5] = g[6] = std::string_view();
  if (firstBlank == npos) {
    g[3] = view(requestStart, requestEnd);
    g[6] = view(requestEnd, requestEnd);
  } else if (firstBlank == lastBlank) {
    g[3] = view(requestStart, firstBlank);
    g[6] = view(firstBlank + 1, requestEnd);
  } else {
    g[3] = view(requestStart, firstBlank);
    g[4] = view(firstBlank + 1, lastBlank);
    g[5] = view(lastBlank + 1, requestEnd);
  }
  g[7] = view(statusStart, statusEnd);
  g[8] = view(bytesStart, bytesEnd);
  g[9] = view(refererStart, refererEnd);
  g[10] = view(agentStart, n - 1);
  return true;
}

}  // namespace hitloom::importer::parser
