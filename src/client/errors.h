#ifndef ZENDREL_ERRORS_H
#define ZENDREL_ERRORS_H

#include <errno.h>

#include <R_ext/Visibility.h>

// Both helpers format the caller's text into one static buffer and hand it to
// Rf_error, which never returns: a caller must hold nothing that needs
// releasing when it raises.
extern "C" {
[[noreturn]] attribute_visible void r_throw_error(const char *func,
                                                  const char *filename,
                                                  int line, const char *msg,
                                                  ...)
    __attribute__((format(printf, 4, 5)));

[[noreturn]] attribute_visible void
r_throw_system_error(const char *func, const char *filename, int line,
                     int errorcode, const char *sysmsg, const char *msg, ...)
    __attribute__((format(printf, 6, 7)));
}

namespace zendrel {

// The bare name of a source file, computed at compile time, so that messages
// never show the build directory the compiler saw.
constexpr const char *bare_file_name(const char *path) {
  const char *name = path;
  for (const char *p = path; *p != '\0'; ++p) {
    if (*p == '/') name = p + 1;
  }
  return name;
}

} // namespace zendrel

#define ZENDREL_FILE_NAME                                                     \
  ([] {                                                                        \
    constexpr const char *name = zendrel::bare_file_name(__FILE__);            \
    return name;                                                               \
  }())

// Raise with the error number of the call that just failed.
#define R_THROW_SYSTEM_ERROR(...)                                             \
  r_throw_system_error(__func__, ZENDREL_FILE_NAME, __LINE__, errno, nullptr, \
                       __VA_ARGS__)

// Raise with an error number saved earlier, for paths that clean up (and so
// may overwrite errno) before raising.
#define R_THROW_SYSTEM_ERROR_CODE(code, ...)                                  \
  r_throw_system_error(__func__, ZENDREL_FILE_NAME, __LINE__, (code),         \
                       nullptr, __VA_ARGS__)

#define R_THROW_ERROR(...)                                                    \
  r_throw_error(__func__, ZENDREL_FILE_NAME, __LINE__, __VA_ARGS__)

#endif
