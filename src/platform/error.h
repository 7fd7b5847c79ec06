// Error values. Every operation that can fail returns Result<T> or Status;
// nothing throws across an operation. An Error keeps its kind so that a
// caller can tell, say, an LDAP result from a missing attribute, and its
// text, which log lines print unchanged.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace platform {

enum class ErrorKind {
  kErrno,              // a system call failed; code() is the errno value
  kLdap,               // an LDAP result or network failure; code() is the result code
  kTls,                // OpenSSL: certificates, keys, handshakes
  kHttp,               // the HTTPS client could not get or read an answer
  kJson,               // a JSON reader or writer failure
  kGob,                // a malformed or unsupported gob stream
  kAttributeNotFound,  // no container holds the telemetry attribute
  kProcess,            // a spawned command failed (code() is its exit status)
  kGeneric,            // anything else; the text says what
};

class Error {
 public:
  Error(ErrorKind kind, int code, std::string text)
      : kind_(kind), code_(code), text_(std::move(text)) {}

  // "op path: no such file or directory", the way file system failures read.
  static Error Errno(int err, std::string_view op, std::string_view path);
  static Error Generic(std::string text) {
    return Error(ErrorKind::kGeneric, 0, std::move(text));
  }
  // "Attribute <attribute> not found, ctx <ctx>".
  static Error AttributeNotFound(std::string_view ctx, std::string_view attribute);

  ErrorKind kind() const { return kind_; }
  int code() const { return code_; }
  const std::string& text() const { return text_; }
  bool Is(ErrorKind k) const { return kind_ == k; }

 private:
  ErrorKind kind_;
  int code_;
  std::string text_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Lower-case text of an errno value, as system error texts are printed in
// the log ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace platform
