// The default text forms of records in log lines: "%v" prints the field
// values in braces separated by blanks ({yes abc}); "%+v" puts each field's
// name and a colon before its value ({OptIn:yes GUID:abc}). A nested record
// is passed in already formatted.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

using RecordField = std::pair<std::string_view, std::string_view>;

std::string FormatRecord(std::initializer_list<RecordField> fields, bool with_names);

}  // namespace platform
