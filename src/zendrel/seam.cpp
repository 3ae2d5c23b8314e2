// The codes of seam.h as R values, for the R code to read by name when the
// package loads: a named list of named integer vectors, one per list.

#include "zendrel/seam.h"

#include "common/fd_helpers.h"
#include "zendrel/routines.h"

namespace {

// Counts the entries of a list.
#define ZENDREL_SEAM_COUNT(name, value) +1
// Fills names and values from a list.
#define ZENDREL_SEAM_FILL(name, value)                                        \
  SET_STRING_ELT(names, i, Rf_mkChar(#name));                                  \
  INTEGER(values)[i++] = value;

#define ZENDREL_SEAM_TABLE(LIST)                                              \
  [] {                                                                         \
    const R_xlen_t n = 0 LIST(ZENDREL_SEAM_COUNT);                             \
    SEXP values = PROTECT(Rf_allocVector(INTSXP, n));                          \
    SEXP names = PROTECT(Rf_allocVector(STRSXP, n));                           \
    R_xlen_t i = 0;                                                            \
    LIST(ZENDREL_SEAM_FILL)                                                    \
    Rf_setAttrib(values, R_NamesSymbol, names);                                \
    UNPROTECT(2);                                                              \
    return values;                                                             \
  }()

} // namespace

const char *zendrel::seam::failure::name(Code why) {
  switch (why) {
#define ZENDREL_SEAM_NAME(name, value)                                        \
  case name:                                                                   \
    return #name;
    ZENDREL_SCOPE_FAILURES(ZENDREL_SEAM_NAME)
#undef ZENDREL_SEAM_NAME
  }
  return "unknown";
}

SEXP seam_codes(void) {
  const char *lists[] = {"target", "field", "failure", "form", "problem", "marking", "status", "errno", ""};
  SEXP codes = PROTECT(Rf_mkNamed(VECSXP, lists));
  SET_VECTOR_ELT(codes, 0, ZENDREL_SEAM_TABLE(ZENDREL_SCOPE_TARGETS));
  SET_VECTOR_ELT(codes, 1, ZENDREL_SEAM_TABLE(ZENDREL_SCOPE_FIELDS));
  SET_VECTOR_ELT(codes, 2, ZENDREL_SEAM_TABLE(ZENDREL_SCOPE_FAILURES));
  SET_VECTOR_ELT(codes, 3, ZENDREL_SEAM_TABLE(ZENDREL_CAPTURE_FORMS));
  SET_VECTOR_ELT(codes, 4, ZENDREL_SEAM_TABLE(ZENDREL_CAPTURE_PROBLEMS));
  SET_VECTOR_ELT(codes, 5, ZENDREL_SEAM_TABLE(ZENDREL_MARKINGS));
  SET_VECTOR_ELT(codes, 6, ZENDREL_SEAM_TABLE(ZENDREL_FD_STATUS));
  SET_VECTOR_ELT(codes, 7, ZENDREL_SEAM_TABLE(ZENDREL_ERRNOS));
  UNPROTECT(1);
  return codes;
}
