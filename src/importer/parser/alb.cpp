#include <array>

#include "importer/parser/fields.h"
#include "importer/parser/readers.h"

namespace hitloom::importer::parser {
namespace {

// Where a load balancer's log line has the fields read, counting from 0.
struct Layout {
  size_t time, client, status, sentBytes, request, userAgent;
  size_t needed;  // fields a line must have; the user agent's may be missing (older lines)
};

// Application Load Balancer: "type time elb client:port target:port ... elb_status ...".
constexpr Layout kAlb{1, 3, 8, 11, 12, 13, 14};
// Classic Load Balancer: "time elb client:port backend:port ... elb_status ...".
constexpr Layout kElb{0, 2, 7, 10, 11, 12, 12};
constexpr size_t kMostFields = 14;

bool knownType(std::string_view type) {
  for (std::string_view t : {"http", "https", "h2", "grpcs", "ws", "wss"})
    if (type == t) return true;
  return false;
}

// AWS load balancer access logs: fields separated by single blanks, some of them quoted; the
// request names an absolute URL.
class LoadBalancerReader : public Format {
 public:
  explicit LoadBalancerReader(bool classic) : classic_(classic) {}

  Parsed Parse(std::string_view text, Line& line) override {
    const Layout& at = classic_ ? kElb : kAlb;
    std::array<std::string_view, kMostFields> f;
    const size_t count = split(text, f, at.userAgent + 1);
    if (count < at.needed) return Parsed::kUnmatched;
    if (!classic_ && !knownType(f[0])) return Parsed::kUnmatched;
    auto time = ParseIsoTime(f[at.time]);
    if (!time) return Parsed::kUnmatched;
    line.Time = time->instant;
    line.TimeOffset = time->offset;
    // "client:port"; an IPv6 address is not bracketed.
    std::string_view client = f[at.client];
    size_t colon = client.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return Parsed::kUnmatched;
    line.RemoteHost.assign(client.substr(0, colon));
    // "-" where the listener is TCP or SSL and no HTTP status was sent.
    line.Status = ParseDecimal(f[at.status]).value_or(0);
    line.Bytes = ParseDecimal(f[at.sentBytes]).value_or(0);
    SetRequest(f[at.request], line);
    SplitAbsoluteTarget(line);
    line.Referer.clear();
    line.ForwardedFor.clear();
    line.UserAgent.assign(count > at.userAgent ? Dash(f[at.userAgent]) : std::string_view());
    return Parsed::kLine;
  }

 private:
  // Splits up to `most` fields into `f`; returns how many there were.
  static size_t split(std::string_view text, std::array<std::string_view, kMostFields>& f,
                      size_t most) {
    size_t pos = 0, i = 0;
    const size_t n = text.size();
    for (; i < most && pos < n; ++i) {
      size_t end;
      if (text[pos] == '"') {
        end = text.find("\" ", pos + 1);
        if (end == std::string_view::npos) {
          if (text.back() != '"' || n - 1 <= pos) return i;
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
    return i;
  }

  bool classic_;
};

}  // namespace

void SplitAbsoluteTarget(Line& line) {
  std::string_view url = line.URL;
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    line.Host.clear();
    return;
  }
  std::string_view rest = url.substr(scheme + 3);
  size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  std::string_view host = authority;
  if (size_t colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos)
    host = authority.substr(0, colon);
  line.Host.assign(host);
  std::string target = "/";
  if (slash != std::string_view::npos)
    target = rest[slash] == '/' ? rest.substr(slash) : "/" + std::string(rest.substr(slash));
  line.URL = std::move(target);
}

std::unique_ptr<Format> NewAlbReader() { return std::make_unique<LoadBalancerReader>(false); }
std::unique_ptr<Format> NewElbReader() { return std::make_unique<LoadBalancerReader>(true); }

}  // namespace hitloom::importer::parser
