#include "pure/request_target.h"

namespace orvalink::hub {

RequestTarget SplitRequestTarget(std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  if (target.empty() || target.front() == '/') return {target, std::nullopt};
  const std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || target.find('/') < scheme_end) return {target, std::nullopt};
  const std::size_t authority_start = scheme_end + 3;
  const std::size_t path_start = target.find('/', authority_start);
  const std::string_view authority = target.substr(authority_start, path_start - authority_start);
  return {path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start), authority};
}

}  // namespace orvalink::hub
