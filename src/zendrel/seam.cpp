// The codes of seam.h as R values, for the R code to read by name when the
// package loads: a named list of named integer vectors, one per list.

#include "zendrel/seam.h"

#include "codec/base64_text.h"
#include "common/fd_helpers.h"
#include "zendrel/routines.h"

namespace {

// Counts the entries of a list.
#define ZENDREL_SEAM_COUNT(name, value) +1
// Fills names and values from a list.
#define ZENDREL_SEAM_FILL(name, value)                                        \
  SET_STRING_ELT(names, i, Rf_mkChar(#name));                                  \
  INTEGER(values)[i++] = value;

// A lambda called on the spot, so the macro can stand as an expression. LIST is expanded twice:
// first to count (three entries give 0 +1 +1 +1, so n is 3), then to fill both vectors, i moving
// on with each entry. The vector comes back unprotected: the caller must protect it or store it in
// a protected object before allocating again.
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

// The cases are generated from ZENDREL_FAILURES, so a reason added there is named here too,
// spelled just as seam_codes() gives it to R.
const char *zendrel::seam::failure::name(Code why) {
  switch (why) {
#define ZENDREL_SEAM_NAME(name, value)                                        \
  case name:                                                                   \
    return #name;
    ZENDREL_FAILURES(ZENDREL_SEAM_NAME)
#undef ZENDREL_SEAM_NAME
  }
  // Reached only by a value that is no entry of the list, such as an integer cast to Code.
  return "unknown";
}

SEXP zendrel::seam::failure_value(const char *reason, int error, double at, double position,
                                  int byte) {
#define ZENDREL_SEAM_FIELD_NAME(name, value) #name,
  // The closing empty string is what tells Rf_mkNamed where the names end.
  static const char *fields[] = {ZENDREL_FAILURE_FIELDS(ZENDREL_SEAM_FIELD_NAME) ""};
#undef ZENDREL_SEAM_FIELD_NAME
  SEXP f = PROTECT(Rf_mkNamed(VECSXP, fields));
  // These positions are written out, not taken from ZENDREL_FAILURE_FIELDS: reordering that list
  // means changing them as well.
  SET_VECTOR_ELT(f, 0, Rf_mkString(reason));
  SET_VECTOR_ELT(f, 1, Rf_ScalarInteger(error));
  // Doubles, since an index or offset may pass the largest R integer.
  SET_VECTOR_ELT(f, 2, Rf_ScalarReal(at));
  SET_VECTOR_ELT(f, 3, Rf_ScalarReal(position));
  SET_VECTOR_ELT(f, 4, Rf_ScalarInteger(byte));
  Rf_setAttrib(f, R_ClassSymbol, Rf_mkString("zendrel_failure"));
  UNPROTECT(1);
  return f;
}

namespace {

// Every reason a failure may give: ours, then the codec's (numbered after
// ours), for the R code to word each (a test holds its words to this
// list).
SEXP failure_reasons() {
  namespace b64 = zendrel::base64;
  constexpr size_t codec = sizeof b64::reasons / sizeof b64::reasons[0];
  const R_xlen_t ours = 0 ZENDREL_FAILURES(ZENDREL_SEAM_COUNT);
  SEXP table = PROTECT(ZENDREL_SEAM_TABLE(ZENDREL_FAILURES));
  SEXP values = PROTECT(Rf_allocVector(INTSXP, ours + static_cast<R_xlen_t>(codec)));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, XLENGTH(values)));
  // Needs no protection of its own: it stays reachable through table.
  SEXP table_names = Rf_getAttrib(table, R_NamesSymbol);
  for (R_xlen_t i = 0; i < ours; ++i) {
    INTEGER(values)[i] = INTEGER(table)[i];
    SET_STRING_ELT(names, i, STRING_ELT(table_names, i));
  }
  for (size_t k = 0; k < codec; ++k) {
    const R_xlen_t i = ours + static_cast<R_xlen_t>(k);
    // The code comes from the place in b64::reasons: the first is 100, the third 102. Entries of
    // ZENDREL_FAILURES must therefore stay below 100.
    INTEGER(values)[i] = 100 + static_cast<int>(k);
    SET_STRING_ELT(names, i, Rf_mkChar(b64::reason_name(b64::reasons[k])));
  }
  Rf_setAttrib(values, R_NamesSymbol, names);
  UNPROTECT(3);
  return values;
}

} // namespace

SEXP seam_codes(void) {
  // The order here must match the indexes used below.
  const char *lists[] = {"target", "field", "failure", "failure_field", "form", "marking",
                         "status", ""};
  SEXP codes = PROTECT(Rf_mkNamed(VECSXP, lists));
  // Each table is stored in the protected list before the next is allocated.
  SET_VECTOR_ELT(codes, 0, ZENDREL_SEAM_TABLE(ZENDREL_SCOPE_TARGETS));
  SET_VECTOR_ELT(codes, 1, ZENDREL_SEAM_TABLE(ZENDREL_SCOPE_FIELDS));
  SET_VECTOR_ELT(codes, 2, failure_reasons());
  SET_VECTOR_ELT(codes, 3, ZENDREL_SEAM_TABLE(ZENDREL_FAILURE_FIELDS));
  SET_VECTOR_ELT(codes, 4, ZENDREL_SEAM_TABLE(ZENDREL_CAPTURE_FORMS));
  SET_VECTOR_ELT(codes, 5, ZENDREL_SEAM_TABLE(ZENDREL_MARKINGS));
  SET_VECTOR_ELT(codes, 6, ZENDREL_SEAM_TABLE(ZENDREL_FD_STATES));
  UNPROTECT(1);
  return codes;
}
