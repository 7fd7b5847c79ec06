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

// Outside text (from a caller, a file name, a peer) as it goes into a log
// line: line feeds, carriage returns and other control characters are
// written as \n, \r, \t or \xNN, so such text can never start a line of
// its own that looks like one of the agent's.
std::string LogSafe(std::string_view text);

}  // namespace platform
