#include "platform/log/record.h"

namespace platform {

std::string FormatRecord(std::initializer_list<RecordField> fields, bool with_names) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out.push_back(' ');
    first = false;
    if (with_names) {
      out.append(name);
      out.push_back(':');
    }
    out.append(value);
  }
  out.push_back('}');
  return out;
}

}  // namespace platform
