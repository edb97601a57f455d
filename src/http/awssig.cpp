#include "http/awssig.h"

#include "core/text.h"

namespace AWSSIG {

url::url(const std::string& text) {
  constexpr std::string_view SCHEME_END = "://";
  const size_t scheme_end = text.find(SCHEME_END);
  protocol = to_lower(text.substr(0, scheme_end));
  if (scheme_end == std::string::npos) return;

  const std::string rest = text.substr(scheme_end + SCHEME_END.size());
  const size_t slash = rest.find('/');
  host = to_lower(rest.substr(0, slash));
  if (slash == std::string::npos) return;

  const size_t question_mark = rest.find('?', slash);
  path = rest.substr(0, question_mark).substr(slash);
  if (question_mark != std::string::npos) query = rest.substr(question_mark + 1);
}

}  // namespace AWSSIG
