/* An R connection that writes straight to a descriptor, with no buffer of
 * its own: inside a capture, R's output is diverted (sink) into it, so that
 * it lands in the captured stream in the order it was printed, beside the
 * output of compiled code and child programs, whatever R's console does
 * (a sink of knitr or capture.output, a front end such as RStudio). Written
 * in C because the connection header names a member `private`. */

#include <errno.h>
#include <stdint.h>
#include <unistd.h>

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Connections.h>

#if R_CONNECTIONS_VERSION != 1
#error "this R's connection interface is not the one this code was written for"
#endif

static size_t fd_connection_write(const void *data, size_t size, size_t n,
                                  Rconnection con) {
  const int fd = (int)(intptr_t)con->private;
  const char *p = (const char *)data;
  size_t left = size * n;
  while (left > 0) {
    const ssize_t w = write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    p += w;
    left -= (size_t)w;
  }
  return size == 0 ? 0 : (size * n - left) / size;
}

static Rboolean fd_connection_open(Rconnection con) {
  con->isopen = TRUE;
  return TRUE;
}

static void fd_connection_close(Rconnection con) { con->isopen = FALSE; }

/* R's default would free() the private field, which here holds the
 * descriptor number itself. */
static void fd_connection_destroy(Rconnection con) { con->private = NULL; }

/* The descriptor is not owned: closing the connection leaves it open. */
SEXP zendrel_fd_connection(SEXP fd) {
  Rconnection con;
  SEXP result = PROTECT(R_new_custom_connection("descriptor", "w", "zendrel_fd", &con));
  con->private = (void *)(intptr_t)Rf_asInteger(fd);
  con->isopen = TRUE;
  con->canwrite = TRUE;
  con->canread = FALSE;
  con->text = TRUE;
  con->blocking = TRUE;
  con->open = &fd_connection_open;
  con->close = &fd_connection_close;
  con->write = &fd_connection_write;
  con->destroy = &fd_connection_destroy;
  UNPROTECT(1);
  return result;
}
