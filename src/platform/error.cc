/*
 * Builds error texts in the file system's wording: the errno message lower-cased and prefixed with
 * the operation and path.
 */
#include "platform/error.h"

#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace platform {

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns a pointer, which may point to a static string rather than into buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string text = s ? s : fmt::format("errno {}", err);
  // Only the first letter changes: "No such file or directory" becomes "no such file or
  // directory".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error Error::Errno(int err, std::string_view op, std::string_view path) {
  return Error(ErrorKind::kErrno, err, fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

Error Error::AttributeNotFound(std::string_view ctx, std::string_view attribute) {
  return Error(ErrorKind::kAttributeNotFound, 0,
               fmt::format("Attribute {} not found, ctx {}", attribute, ctx));
}

}  // namespace platform
