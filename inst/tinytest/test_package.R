source("helpers.R")

dll <- getLoadedDLLs()[["client"]]

# The library file is named client, whatever the package is called.
expect_equal(basename(client_path()), paste0("client", .Platform$dynlib.ext))
expect_true(file.exists(client_path()))
expect_equal(normalizePath(dll[["path"]]), normalizePath(client_path()))

# The routine table, in order, with argument counts; nothing for the other
# interfaces.
routines <- getDLLRegisteredRoutines(dll)
expect_equal(
  vapply(routines$.Call, function(r) r$name, ""),
  c(zendrel_base64_encode = "zendrel_base64_encode",
    zendrel_base64_decode = "zendrel_base64_decode",
    zendrel_disable_inheritance = "zendrel_disable_inheritance",
    zendrel_write = "zendrel_write",
    zendrel_set_stdout = "zendrel_set_stdout",
    zendrel_set_stderr = "zendrel_set_stderr",
    zendrel_set_stdout_to_file = "zendrel_set_stdout_to_file",
    zendrel_set_stderr_to_file = "zendrel_set_stderr_to_file")
)
expect_equal(unname(vapply(routines$.Call, function(r) r$numParameters, 0L)),
             c(1L, 1L, 0L, 2L, 2L, 2L, 1L, 1L))
expect_equal(lengths(list(routines$.C, routines$.Fortran, routines$.External)),
             c(0L, 0L, 0L))

# Dynamic lookup off, forced symbols on: calls by name string fail.
expect_false(dll[["dynamicLookup"]])
expect_error(.Call("zendrel_write", 2L, raw(0)))
expect_error(.Call("zendrel_write", 2L, raw(0), PACKAGE = "client"))

# The exported dynamic symbols are exactly the entry point, the routines and
# the two error helpers: no C++ names of the package's, no internal
# helpers. Two kinds of name are not the sources' and are left out: the
# boundary symbols that some linkers add to every library they make, and
# the weak copies of the C++ standard library's own templates (std::...),
# which its headers give default visibility and which a compiler exports or
# not as it inlines them (GCC 14 exports one of std::thread's, an unoptimised
# build a lock's destructor). (nm comes with binutils, which the set-up
# installs.)
nm <- Sys.which("nm")
expect_true(nzchar(nm), info = "nm is needed to list the library's symbols")
linker_defined <- c("__bss_start", "_edata", "_end", "_etext", "_init", "_fini")
exported <- function(path) {
  out <- system2(nm, c("-D", "--defined-only", shQuote(path)), stdout = TRUE)
  names <- sub("^.* ", "", out[grepl(" [TDBRWVuiG] ", out)])
  standard <- sub("^.* ", "", out[grepl(" [WV] _Z(N|NK|GVZN)?St", out)])
  sort(setdiff(names, c(linker_defined, standard)))
}
if (nzchar(nm)) {
  expect_equal(exported(client_path()), sort(c(
    "R_init_client", "r_throw_error", "r_throw_system_error",
    names(routines$.Call))))
}

# The package's own library: its own table, dynamic lookup off, nothing of
# the contract's, and only its entry points exported.
own <- getLoadedDLLs()[["zendrel"]]
expect_false(own[["dynamicLookup"]])
own_routines <- names(getDLLRegisteredRoutines(own)$.Call)
expect_equal(intersect(own_routines, names(routines$.Call)), character(0))
if (nzchar(nm)) {
  own_path <- sub("client", "zendrel", client_path(), fixed = TRUE)
  expect_equal(exported(own_path), sort(c("R_init_zendrel", "R_unload_zendrel")))
}

# Any R process can load the library by path, without the package, and call
# its registered routines.
loaded <- child_eval({
  dll <- dyn.load(path)
  calls <- getDLLRegisteredRoutines(dll)$.Call
  list(attached = "zendrel" %in% loadedNamespaces(),
       text = rawToChar(.Call(calls$zendrel_base64_encode, charToRaw("hi"))),
       by_name = error_of(.Call("zendrel_base64_encode", charToRaw("hi"))),
       error = error_of(.Call(calls$zendrel_write, -1L, raw(1))))
}, vars = list(path = client_path()), attach = FALSE)
expect_false(loaded$attached)
expect_equal(loaded$text, "aGk=")
# Forced symbols: a name string is not looked up.
expect_equal(loaded$by_name, "C symbol name \"zendrel_base64_encode\" not in load table")
expect_true(grepl("^Cannot write to fd \\(system error 9, Bad file descriptor\\) @client\\.cpp:[0-9]+ \\(zendrel_write\\)$",
                  loaded$error))

# Loading the package loads no other package and sets no option; the
# tinytest extension is registered when tinytest itself loads, before or
# after zendrel.
loading <- child_eval({
  before_ns <- loadedNamespaces()
  before_opts <- options()
  loadNamespace("zendrel")
  after_ns <- loadedNamespaces()
  same_opts <- identical(options(), before_opts)
  loadNamespace("tinytest")
  list(added = setdiff(after_ns, before_ns), same_opts = same_opts,
       extension = getOption("tt.extensions")$zendrel)
}, attach = FALSE)
expect_equal(loading$added, "zendrel")
expect_true(loading$same_opts)
expect_equal(loading$extension, c("expect_fd_stdout", "expect_fd_stderr"))
tiny_first <- child_eval({
  loadNamespace("tinytest")
  loadNamespace("zendrel")
  getOption("tt.extensions")$zendrel
}, attach = FALSE)
expect_equal(tiny_first, c("expect_fd_stdout", "expect_fd_stderr"))

# The codes that pass between the R code and the package's library are
# read from the library by name (seam$...): every name the R code writes
# is one the library defines, and the R tables beside them cover the
# library's lists, so that the two sides cannot drift apart.
seam <- zendrel:::seam
uses <- new.env()
uses$found <- list()
note_use <- function(list, name) uses$found[[length(uses$found) + 1L]] <- c(list, name)
# The helpers that take a code's name as a string, and the list it is in.
named_by <- list(scope_targets = "target", scope_fd = "field", marked = "marking")
walk <- function(e) {
  if (missing(e) || !is.call(e)) return(invisible())
  head <- e[[1L]]
  if (identical(head, as.name("[[")) && is.call(e[[2L]]) &&
      identical(e[[2L]][[1L]], as.name("$")) && identical(e[[2L]][[2L]], as.name("seam")) &&
      is.character(e[[3L]])) {
    note_use(as.character(e[[2L]][[3L]]), e[[3L]])
  }
  if (is.name(head) && as.character(head) %in% names(named_by)) {
    for (a in as.list(e)[-1L]) if (is.character(a)) note_use(named_by[[as.character(head)]], a)
  }
  for (i in seq_along(e)[-1L]) walk(e[[i]])
}
walk_value <- function(v) {
  if (is.function(v)) {
    walk(body(v))
    for (i in seq_along(formals(v))) walk(formals(v)[[i]])
  } else if (is.list(v)) {
    for (x in v) walk_value(x)
  }
}
ns <- asNamespace("zendrel")
for (name in ls(ns, all.names = TRUE)) walk_value(get(name, envir = ns))
found <- unique(uses$found)
lists_used <- vapply(found, `[[`, "", 1L)
# The walk sees the R code's uses of every list.
expect_true(all(c("target", "field", "form", "marking", "status") %in% lists_used))
for (u in found) {
  expect_true(u[[2L]] %in% names(seam[[u[[1L]]]]), info = paste0("seam$", u[[1L]], "[[\"", u[[2L]], "\"]]"))
}
expect_true(setequal(names(seam$form), zendrel:::capture_forms))
expect_equal(length(.Call(zendrel:::C_scope_new)), length(seam$field))
# A failure has the fields the library names, and every reason it can give
# is worded, each by the one function that words failures.
expect_equal(names(zendrel:::failure("no_copy")), names(seam$failure_field))
made_in_c <- .Call(zendrel:::C_fd_dup, -1L, 3L)
expect_true(zendrel:::failed(made_in_c))
expect_equal(names(made_in_c), names(seam$failure_field))
expect_equal(made_in_c$reason, "no_copy")
expect_equal(made_in_c$error, 9L)  # EBADF
worded <- c(names(zendrel:::failure_what), "stream_read_only", "no_fd_list", "not_marked",
            "nul_in_string", "string_too_long", names(zendrel:::base64_reasons),
            names(zendrel:::pem_reasons))
expect_true(setequal(names(seam$failure), worded))
# Each failure of a scope's opening reads as our words, with the system's
# reason (or the stream) it carries.
for (why in c("stream_read_only", names(zendrel:::scope_where))) {
  failure <- zendrel:::failure(why, error = if (why == "stream_read_only") 0L else 1L, at = 1)
  said <- tryCatch(zendrel:::scope_failure(failure), error = conditionMessage)
  expect_true(grepl(if (why == "stream_read_only") "cannot reroute stdout" else "(system error 1, ",
                    said, fixed = TRUE), info = why)
}
