// Sends its arguments, joined by blanks, as one syslog(3) message with the tag "qlxprobe".
#include <syslog.h>

#include <string>

int main(int argc, char** argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) text += ' ';
    text += argv[i];
  }
  openlog("qlxprobe", LOG_PID, LOG_USER);
  syslog(LOG_WARNING, "%s", text.c_str());
  closelog();
  return 0;
}
