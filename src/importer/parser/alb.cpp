/*
 * Cuts an entry into its leading fields by blanks and quotes, then checks type, time, client and
 * status before handing the request to SetRequest. SetRequest leaves an absolute URL in the Line,
 * which splitAbsolute then takes apart into host and target, so the two must run in that order.
 * Fields after the user agent are not looked at.
 */
#include <array>

#include "importer/parser/fields.h"
#include "importer/parser/readers.h"

namespace hitloom::importer::parser {
namespace {

// Positions of the fields read, counting from 0.
constexpr size_t kType = 0, kTime = 1, kClient = 3, kStatus = 8, kSentBytes = 11, kRequest = 12,
                 kUserAgent = 13, kFieldsRead = 14;

bool knownType(std::string_view type) {
  for (std::string_view t : {"http", "https", "h2", "grpcs", "ws", "wss"})
    if (type == t) return true;
  return false;
}

// AWS Application Load Balancer access logs: fields separated by single blanks, some of them
// quoted; the request names an absolute URL.
class AlbReader : public Format {
 public:
  Parsed Parse(std::string_view text, Line& line) override {
    std::array<std::string_view, kFieldsRead> f;
    size_t pos = 0;
    const size_t n = text.size();
    for (size_t i = 0; i < kFieldsRead; ++i) {
      if (pos >= n) return Parsed::kUnmatched;
      size_t end;
      if (text[pos] == '"') {
        // The end is a quote with a blank behind it, so a quote inside the value ends it only when
        // a blank follows.
        end = text.find("\" ", pos + 1);
        if (end == std::string_view::npos) {
          // At the end of the text no blank follows, so the last character must be the closing
          // quote; a lone opening quote there is refused.
          if (text.back() != '"' || n - 1 <= pos) return Parsed::kUnmatched;
          end = n - 1;
        }
        f[i] = text.substr(pos + 1, end - pos - 1);
        pos = end + 2;
      } else {
        end = text.find(' ', pos);
        if (end == std::string_view::npos) end = n;
        f[i] = text.substr(pos, end - pos);
        pos = end + 1;
      }
    }
    if (!knownType(f[kType])) return Parsed::kUnmatched;
    auto time = ParseIsoTime(f[kTime]);
    if (!time) return Parsed::kUnmatched;
    // The Line is written from here on although the client or status may still reject the entry,
    // so its content counts only with kLine.
    line.Time = time->instant;
    line.TimeOffset = time->offset;
    // "client:port"; an IPv6 address is not bracketed.
    size_t colon = f[kClient].rfind(':');
    if (colon == std::string_view::npos || colon == 0) return Parsed::kUnmatched;
    line.RemoteHost.assign(f[kClient].substr(0, colon));
    auto status = ParseDecimal(f[kStatus]);
    if (!status) return Parsed::kUnmatched;
    line.Status = *status;
    line.Bytes = ParseDecimal(f[kSentBytes]).value_or(0);
    SetRequest(f[kRequest], line);
    splitAbsolute(line);
    line.Referer.clear();
    line.UserAgent.assign(Dash(f[kUserAgent]));
    return Parsed::kLine;
  }

 private:
  // "https://www.example.com:443/p?q" becomes the target "/p?q" and the host "www.example.com".
  static void splitAbsolute(Line& line) {
    std::string_view url = line.URL;
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) {
      line.Host.clear();
      return;
    }
    std::string_view rest = url.substr(scheme + 3);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view host = authority;
    // The last colon starts a port unless a "]" follows it: "[::1]:443" gives "[::1]", and "[::1]"
    // stays whole.
    if (size_t colon = authority.rfind(':');
        colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos)
      host = authority.substr(0, colon);
    line.Host.assign(host);
    // Copied out because rest points into line.URL, which the next statement overwrites.
    std::string target(slash == std::string_view::npos ? std::string_view("/")
                                                       : rest.substr(slash));
    line.URL = std::move(target);
  }
};

}  // namespace

std::unique_ptr<Format> NewAlbReader() { return std::make_unique<AlbReader>(); }

}  // namespace hitloom::importer::parser
