#ifndef HTTP_LOG_H_
#define HTTP_LOG_H_

#include <ctime>
#include <string>
#include <string_view>

namespace http {

// The layer's diagnostics: one line on standard error per message, behind
// the local date and time:
//   "2009/11/10 23:00:00 http: Accept error: ...; retrying in 5ms\n"
// Each line goes out in one write, and lines from different threads never
// mix. A message may span several lines (a stack trace); the prefix is put
// only in front of the first.

// prefix(local) + msg, with a line feed appended unless msg ends in one.
std::string FormatLogLine(const std::tm& local, std::string_view msg);

// Logs msg with the current local time to standard error.
void LogLine(std::string_view msg);
// The same to the file descriptor fd; write failures are ignored.
void LogLineTo(int fd, std::string_view msg);

}  // namespace http

#endif  // HTTP_LOG_H_
