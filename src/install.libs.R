# What R's installer copies by itself (the libraries, and symbols.rds for
# the check), and the relay program beside them, where the package's
# library looks for it (zendrel/helper.cpp).
dest <- file.path(R_PACKAGE_DIR, paste0("libs", R_ARCH))
dir.create(dest, recursive = TRUE, showWarnings = FALSE)
files <- c(Sys.glob(paste0("*", SHLIB_EXT)), "zendrel-relay")
if (file.exists("symbols.rds")) files <- c(files, "symbols.rds")
stopifnot(all(file.copy(files, dest, overwrite = TRUE)))
Sys.chmod(file.path(dest, "zendrel-relay"), "755")
