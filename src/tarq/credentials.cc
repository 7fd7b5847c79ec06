/*
 * Asks the credential tool for the user name and then the password, each run bounded in time and
 * output size, and strips line feeds and tabs from the answers. The password's bytes are
 * overwritten whenever the record wipes it or is destroyed.
 */
#include "tarq/credentials.h"

#include <algorithm>

#include <openssl/crypto.h>

#include "platform/process/run.h"

namespace tarq {
namespace {

platform::Result<std::string> RunTool(const platform::Env& env, const char* what) {
  platform::RunOptions opts;
  opts.path = env.paths.credentialTool;
  opts.args = {what};
  opts.stdinBytes = "dummy reader";
  opts.timeLimit = env.waits.credentialTool;
  opts.maxStdoutBytes = kMaxCredentialToolOutput;
  return platform::RunCapture(opts);
}

void Wipe(std::string& s) {
  // OPENSSL_cleanse overwrites the bytes in a way the compiler may not drop as a dead store, as it
  // could a plain memset before the clear.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

void RemoveAll(std::string& s, char c) { s.erase(std::remove(s.begin(), s.end(), c), s.end()); }

}  // namespace

Credentials::~Credentials() { Wipe(password); }

void Credentials::WipePassword() { Wipe(password); }

platform::Result<Credentials> GetUserNamePwd(const platform::Env& env) {
  Credentials creds;
  auto user = RunTool(env, "username");
  if (!user) return platform::Fail(user.error());
  // An empty user name ends the call before the tool is run for the password.
  if (user->empty()) return creds;
  creds.user = std::move(*user);

  auto password = RunTool(env, "password");
  if (!password) return platform::Fail(password.error());
  if (password->empty()) return creds;
  creds.password = std::move(*password);

  RemoveAll(creds.password, '\n');
  RemoveAll(creds.password, '\t');
  RemoveAll(creds.user, '\n');
  RemoveAll(creds.user, '\t');
  return creds;
}

}  // namespace tarq
