/*
 * Appends test events to a file, opening it anew for each line and dropping the line quietly if
 * that fails.
 */
#include "src/host/test_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace hv::host {

static const char* report_path() {
  // Looked up once; later changes to the variable have no effect.
  static const char* path = std::getenv("HV_TEST_REPORT");
  // A relative path counts as off.
  return path != nullptr && path[0] == '/' ? path : nullptr;
}

bool test_report_on() { return report_path() != nullptr; }

void test_report(const std::string& json_line) {
  const char* path = report_path();
  if (path == nullptr) return;
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = json_line + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace hv::host
