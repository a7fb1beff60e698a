#include "pure/media_type.h"

#include <string_view>

#include "pure/ascii_case.h"

namespace orvalink::hub {
namespace {

// tchar of HTTP: the characters a token (type, subtype, parameter name or value) is made of.
bool IsTokenChar(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsVisibleAsciiOrTab(char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; }

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// Reads a media type, RFC 9110 section 8.3.1:
//   media-type = type "/" subtype *( OWS ";" OWS [ parameter ] )
//   parameter  = token "=" ( token / quoted-string )
class MediaTypeReader {
 public:
  explicit MediaTypeReader(std::string_view text) : text_(text) {}

  // Type and subtype, or nothing when the whole text is not a media type.
  bool Read(std::string_view& type, std::string_view& subtype) {
    type = Token();
    if (type.empty() || !Take('/')) return false;
    subtype = Token();
    if (subtype.empty()) return false;
    for (;;) {
      SkipWhitespace();
      if (AtEnd()) return true;
      if (!Take(';')) return false;
      SkipWhitespace();
      if (AtEnd() || Peek() == ';') continue;  // an empty parameter
      if (Token().empty() || !Take('=')) return false;
      if (Peek() == '"') {
        if (!QuotedString()) return false;
      } else if (Token().empty()) {
        return false;
      }
    }
  }

 private:
  bool AtEnd() const { return index_ == text_.size(); }
  char Peek() const { return AtEnd() ? '\0' : text_[index_]; }
  bool Take(char c) {
    if (AtEnd() || text_[index_] != c) return false;
    ++index_;
    return true;
  }
  void SkipWhitespace() {
    while (!AtEnd() && IsSpaceOrTab(text_[index_])) ++index_;
  }
  std::string_view Token() {
    std::size_t start = index_;
    while (!AtEnd() && IsTokenChar(text_[index_])) ++index_;
    return text_.substr(start, index_ - start);
  }
  // quoted-string = DQUOTE *( qdtext / quoted-pair ) DQUOTE; the text is ASCII here.
  bool QuotedString() {
    ++index_;  // the opening quote
    while (!AtEnd()) {
      char c = text_[index_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (AtEnd()) return false;
        ++index_;  // quoted-pair: HTAB, SP or a visible character, all checked already
      }
    }
    return false;
  }

  std::string_view text_;
  std::size_t index_ = 0;
};

}  // namespace

bool IsJsonContentType(std::optional<std::string_view> content_type) {
  if (!content_type) return true;
  std::string_view value = *content_type;
  for (char c : value) {
    if (!IsVisibleAsciiOrTab(c)) return false;
  }
  // Whitespace around a field value is not part of it.
  while (!value.empty() && IsSpaceOrTab(value.front())) value.remove_prefix(1);
  while (!value.empty() && IsSpaceOrTab(value.back())) value.remove_suffix(1);

  std::string_view type, subtype;
  if (!MediaTypeReader(value).Read(type, subtype)) return false;
  return EqualsIgnoringAsciiCase(type, "application") && EqualsIgnoringAsciiCase(subtype, "json");
}

}  // namespace orvalink::hub
