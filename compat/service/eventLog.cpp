#include "compat/service/eventLog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>

namespace tarsin::compat {

namespace {

// `kind` and `id` lead the file's line: the id carries the entry's severity
// in its top bits, as the platform's event ids do.
void Report(int priority, const char* kind, const char* id, const std::string& source, const std::string& text) {
  openlog(source.c_str(), LOG_PID, LOG_DAEMON);
  syslog(priority, "%s", text.c_str());
  closelog();
  const char* file = std::getenv("THT_EVENTLOG_FILE");
  if (file == nullptr || file[0] == '\0') {
    return;
  }
  const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    return;
  }
  // One write per entry, so concurrent writers do not interleave.
  const std::string line = std::string(kind) + " " + id + " " + source + ": " + text + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

void ReportError(const std::string& source, const std::string& text) {
  Report(LOG_ERR, "ERROR", "0xE0000000", source, text);
}

void ReportWarning(const std::string& source, const std::string& text) {
  Report(LOG_WARNING, "WARNING", "0xA0000000", source, text);
}

}  // namespace tarsin::compat
