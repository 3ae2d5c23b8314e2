#ifndef ZENDREL_PACKAGE_H
#define ZENDREL_PACKAGE_H

// The routines of the package's own library, zendrel: what the package's R
// functions need beyond the eight routines of client. Registered under
// these names; R code calls each as C_name (NAMESPACE: .fixes = "C_"), so
// that every call says which library it goes to (the contract's routines
// keep their zendrel_ names). None of them raises an R error of its own
// (a failure comes back as a value, seam.h's, for the R code to word, in
// R/failure.R); the long loops
// and the scope driver let R's interrupts through where they hold nothing,
// and the driver runs R code, whose errors it passes on.

#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>

extern "C" {
attribute_visible void R_init_zendrel(DllInfo *dll);
attribute_visible void R_unload_zendrel(DllInfo *dll);

// base64 text (zendrel/base64.cpp)
SEXP b64_encode(SEXP x, SEXP alphabet, SEXP padding, SEXP line_length,
                SEXP newline, SEXP output);
SEXP b64_decode(SEXP x, SEXP strict, SEXP alphabet, SEXP output);
SEXP b64_decode_default(SEXP x);
SEXP b64_decode_each(SEXP x, SEXP strict, SEXP alphabet, SEXP output);
SEXP b64_stream(SEXP encode, SEXP strict, SEXP alphabet, SEXP padding, SEXP line_length,
                SEXP newline, SEXP final_newline);
SEXP b64_stream_chunk(SEXP state, SEXP chunk, SEXP last, SEXP to, SEXP newline);
SEXP b64_stream_fd(SEXP state, SEXP from, SEXP to, SEXP newline, SEXP chunk_bytes);
SEXP b64_stream_slice(SEXP state, SEXP x, SEXP from, SEXP n, SEXP last, SEXP to, SEXP newline);
SEXP b64_stream_value_room(SEXP state, SEXP from, SEXP newline, SEXP chunk_bytes);
SEXP b64_stream_value_fill(SEXP state, SEXP from, SEXP out, SEXP newline, SEXP chunk_bytes);
SEXP b64_stream_value_end(SEXP state, SEXP out, SEXP output);
SEXP raw_uninitialised(SEXP n);
SEXP b64_is_raw_list(SEXP x);

// PEM (zendrel/pem.cpp)
SEXP pem_decode_text(SEXP x);
SEXP pem_encode_blocks(SEXP bytes, SEXP labels, SEXP as_raw);

// files replaced whole or not at all (zendrel/replace.cpp)
SEXP replace_kind(SEXP path);
SEXP replace_open(SEXP target, SEXP dir, SEXP temp);
SEXP replace_commit(SEXP fd, SEXP named, SEXP temp, SEXP target);
SEXP replace_discard(SEXP fd, SEXP named, SEXP temp);
SEXP replace_rename(SEXP temp, SEXP target);
SEXP same_path(SEXP a, SEXP b);

// descriptors (zendrel/fd.cpp)
SEXP fd_status(SEXP fd);
SEXP fd_dup(SEXP fd, SEXP lowest);
SEXP fd_read_chunk(SEXP fd, SEXP n);
SEXP fd_write_all(SEXP fd, SEXP bytes);
SEXP fd_close(SEXP fd);
SEXP fd_open_output(SEXP path, SEXP append);
SEXP fd_open_file(SEXP path, SEXP writing);
SEXP fd_same_file(SEXP path, SEXP fd);
SEXP fd_temp_file(SEXP dir);
SEXP fd_file_size(SEXP fd);
SEXP fd_cloexec_all(SEXP lowest);
SEXP sigpipe_hold(void);
SEXP sigpipe_release(SEXP held);
SEXP system_error_text(SEXP code);
SEXP flush_stdio(void);
SEXP threads_running(void);
SEXP build_facilities(void);
// the library's threads stopped before it is unloaded (zendrel_init.cpp)
SEXP threads_stop(void);

// the codes R and C share (seam.cpp)
SEXP seam_codes(void);

// a scope's descriptors opened (zendrel/scope_open.cpp)
SEXP memory_files(void);
SEXP scope_new(void);
SEXP scope_open(SEXP record, SEXP targets, SEXP echo, SEXP fallback);
// ... and put back (zendrel/scope_close.cpp)
SEXP scope_close(SEXP record, SEXP settle_ms);
SEXP scope_sync(SEXP record, SEXP settle_ms);
SEXP scope_sync_echo(SEXP record, SEXP timeout_ms);
SEXP scope_let_go(SEXP record);
// the scope's driver (zendrel/scope_run.cpp)
SEXP scope_run(SEXP scope, SEXP env, SEXP steps, SEXP print);
SEXP scope_begin(SEXP scope, SEXP steps);
SEXP scope_end(SEXP scope, SEXP steps);
// captures read (zendrel/capture_read.cpp)
SEXP capture_read(SEXP fd, SEXP from, SEXP form, SEXP marking);
}

#endif
