#include "errors.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <Rinternals.h>

namespace {
// Holds the caller's formatted text only between formatting and Rf_error,
// which copies it into the final message.
char message_buffer[4096];
} // namespace

void r_throw_error(const char *func, const char *filename, int line,
                   const char *msg, ...) {
  va_list args;
  message_buffer[0] = '\0';
  va_start(args, msg);
  vsnprintf(message_buffer, sizeof(message_buffer), msg, args);
  va_end(args);
  // The text reaches Rf_error only as a value, so a '%' in it (a path, say)
  // is shown as it stands.
  Rf_error("%s @%s:%d (%s)", message_buffer, filename, line, func);
}

void r_throw_system_error(const char *func, const char *filename, int line,
                          int errorcode, const char *sysmsg, const char *msg,
                          ...) {
  va_list args;
  if (sysmsg == nullptr) sysmsg = strerror(errorcode);
  message_buffer[0] = '\0';
  va_start(args, msg);
  vsnprintf(message_buffer, sizeof(message_buffer), msg, args);
  va_end(args);
  Rf_error("%s (system error %d, %s) @%s:%d (%s)", message_buffer, errorcode,
           sysmsg, filename, line, func);
}
