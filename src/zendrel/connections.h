#ifndef ZENDREL_CONNECTIONS_H
#define ZENDREL_CONNECTIONS_H

/* An R connection read and written from C++ (connections.c). Each call may
 * raise an R error, as readBin() and writeBin() do. */

#include <stddef.h>

#include <Rinternals.h>

#ifdef __cplusplus
extern "C" {
#endif

void *zendrel_connection(SEXP con);
size_t zendrel_connection_read(void *con, void *buf, size_t n);
size_t zendrel_connection_write(void *con, const void *buf, size_t n);

#ifdef __cplusplus
}
#endif

#endif
