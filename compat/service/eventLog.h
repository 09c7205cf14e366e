#pragma once

// Stand-in for the platform's event log: errors and warnings go to syslog,
// and also as one line appended to $THT_EVENTLOG_FILE when it is set (there
// may be no syslog daemon to read them).

#include <string>

namespace tarsin::compat {

// One error entry from `source` (an application name) with `text`.
void ReportError(const std::string& source, const std::string& text);
// One warning entry.
void ReportWarning(const std::string& source, const std::string& text);

}  // namespace tarsin::compat
