# Load hooks. Loading zendrel loads no other package and sets no option:
# the tinytest extension is registered when tinytest itself is loaded (at
# once if it already is), which is when a test file's using(zendrel) can
# ask for it.

# The codes that pass between the R code and the package's library
# (src/zendrel/seam.h), read from the library by name: seam$target,
# seam$field, seam$failure (every reason a failure gives, R/failure.R),
# seam$failure_field, seam$form, seam$marking and seam$status, each a named
# integer vector.
seam <- new.env(parent = emptyenv())

.onLoad <- function(libname, pkgname) {
  list2env(.Call(C_seam_codes), envir = seam)
  client$write <- zendrel_write$address
  client$set_stdout <- zendrel_set_stdout$address
  client$set_stderr <- zendrel_set_stderr$address
  if ("tinytest" %in% loadedNamespaces()) {
    register_with_tinytest()
  } else {
    setHook(packageEvent("tinytest", "onLoad"), register_with_tinytest)
  }
}

.onUnload <- function(libpath) {
  # The library's threads (drains, the collector) stop before anything can
  # unload it: R never calls its R_unload_zendrel, as dynamic lookup is off.
  .Call(C_threads_stop)
  event <- packageEvent("tinytest", "onLoad")
  hooks <- getHook(event)
  mine <- vapply(hooks, identical, NA, register_with_tinytest)
  if (any(mine)) {
    setHook(event, NULL, "replace")
    for (hook in hooks[!mine]) setHook(event, hook)
  }
}
