/* R's connections for the streaming routines of zendrel_base64.cpp. Its
 * header is C only (it names fields `class` and `private`), so the three
 * calls are made here, in C. */

#include <Rinternals.h>
#include <R_ext/Connections.h>
#if !defined(R_CONNECTIONS_VERSION) || R_CONNECTIONS_VERSION != 1
#error "this R's connections are not the ones this code reads and writes"
#endif

#include "connections.h"

void *zendrel_connection(SEXP con) { return R_GetConnection(con); }

size_t zendrel_connection_read(void *con, void *buf, size_t n) {
  return R_ReadConnection((Rconnection)con, buf, n);
}

size_t zendrel_connection_write(void *con, const void *buf, size_t n) {
  return R_WriteConnection((Rconnection)con, (void *)buf, n);
}
