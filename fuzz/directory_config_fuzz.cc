// The directory configuration readers on any file content, against a
// small model of their rules written from the header's contract: lines end
// at a line feed (a carriage return before it dropped), a line longer than
// kMaxLineBytes - 1 ends the reading with an error, keys match anywhere in
// a line; GetServerCxt takes the last matching line of each key,
// GetServerName the first "server-name" line holding an "=".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "tarq/directory_config.h"

namespace {

struct Line {
  std::string_view text;  // without its line end
  bool tooLong;
};

std::vector<Line> Lines(std::string_view content) {
  std::vector<Line> lines;
  while (!content.empty()) {
    size_t lf = content.find('\n');
    std::string_view raw = content.substr(0, lf);
    Line l{raw, raw.size() > tarq::kMaxLineBytes - 1};
    if (!l.text.empty() && l.text.back() == '\r') l.text.remove_suffix(1);
    lines.push_back(l);
    if (lf == std::string_view::npos) break;
    content.remove_prefix(lf + 1);
  }
  return lines;
}

std::optional<std::string> SecondPiece(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(eq + 1);
  return std::string(rest.substr(0, rest.find('=')));
}

std::optional<std::string> AfterFirstEquals(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(eq + 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::QuietLog();
  static fuzzing::ScratchFile file;
  std::string_view content(reinterpret_cast<const char*>(data), size);
  platform::Paths paths;
  paths.directoryConfig = file.Write(content);

  // The model.
  bool cxtFails = false;
  std::string name, context, tree;
  std::optional<std::string> looseName;
  bool looseDone = false;
  for (const Line& l : Lines(content)) {
    if (l.tooLong) {
      cxtFails = true;
      looseDone = true;
      break;
    }
    if (l.text.find("hux.server-name") != std::string_view::npos) name = SecondPiece(l.text).value_or(name);
    if (l.text.find("hux.server-context") != std::string_view::npos) context = AfterFirstEquals(l.text).value_or(context);
    if (l.text.find("base.tree-name") != std::string_view::npos) tree = AfterFirstEquals(l.text).value_or(tree);
    if (!looseDone && l.text.find("server-name") != std::string_view::npos) {
      looseName = SecondPiece(l.text);
      looseDone = looseName.has_value();
    }
  }
  cxtFails = cxtFails || name.empty() || context.empty() || tree.empty();

  auto cxt = tarq::GetServerCxt(paths);
  FUZZ_CHECK(cxt.has_value() != cxtFails, "GetServerCxt disagrees with the model on success");
  if (cxt) {
    FUZZ_CHECK(cxt->serverName == name, "server name differs from the model");
    FUZZ_CHECK(cxt->serverFdn == ".CN=" + name + "." + context + ".T=" + tree + ".", "FDN differs from the model");
  }
  // The loose reader stops at its first hit, so a long line after it does
  // not matter; before it, the read fails and yields "".
  const std::string got = tarq::GetServerName(paths);
  FUZZ_CHECK(got == looseName.value_or(""), "GetServerName differs from the model: got '" + got + "'");
  return 0;
}
