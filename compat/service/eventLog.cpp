#include "compat/service/eventLog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>

namespace tarsin::compat {

void ReportError(const std::string& source, const std::string& text) {
  openlog(source.c_str(), LOG_PID, LOG_DAEMON);
  syslog(LOG_ERR, "%s", text.c_str());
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
  const std::string line = "ERROR 0xE0000000 " + source + ": " + text + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace tarsin::compat
