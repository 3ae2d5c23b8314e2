#ifndef ZENDREL_CLIENT_H
#define ZENDREL_CLIENT_H

// The contract: the entry point and the eight routines of the library
// client, exported under these plain names (the two error helpers are in
// errors.h). Included by client.cpp and by the native tests that call the
// routines.

#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>

extern "C" {
attribute_visible void R_init_client(DllInfo *dll);
attribute_visible SEXP zendrel_base64_encode(SEXP x);
attribute_visible SEXP zendrel_base64_decode(SEXP x);
attribute_visible SEXP zendrel_disable_inheritance(void);
attribute_visible SEXP zendrel_write(SEXP fd, SEXP data);
attribute_visible SEXP zendrel_set_stdout(SEXP fd, SEXP drop);
attribute_visible SEXP zendrel_set_stderr(SEXP fd, SEXP drop);
attribute_visible SEXP zendrel_set_stdout_to_file(SEXP path);
attribute_visible SEXP zendrel_set_stderr_to_file(SEXP path);
}

#endif
